-- The edge web server obtains and keeps certificates itself.

-- +up
DROP TABLE tenant_certificate;
ALTER TABLE tenant_route DROP COLUMN tls_state;

-- +down
ALTER TABLE tenant_route ADD COLUMN tls_state TEXT NOT NULL DEFAULT 'pending';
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
