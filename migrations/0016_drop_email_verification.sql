-- E-mail verification moved out of the control plane.

-- +up
DROP TABLE email_verification;

-- +down
CREATE TABLE email_verification (
    id UUID PRIMARY KEY,
    tenant_id UUID NOT NULL REFERENCES tenant (id),
    email TEXT NOT NULL,
    token TEXT NOT NULL UNIQUE,
    expires_at BIGINT NOT NULL,
    verified_at BIGINT,
    created_at BIGINT NOT NULL
);

CREATE INDEX idx_email_verification_tenant ON email_verification (tenant_id);
