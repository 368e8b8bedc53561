-- Certificates issued per tenant.

-- +up
CREATE TABLE tenant_certificate (
    slug TEXT PRIMARY KEY,
    domain TEXT NOT NULL,
    not_after BIGINT,
    issued_at BIGINT,
    last_error TEXT,
    failed_at BIGINT,
    attempts BIGINT NOT NULL DEFAULT 0,
    updated_at BIGINT NOT NULL
);

-- +down
DROP TABLE tenant_certificate;
