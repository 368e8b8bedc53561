-- The login broker's in-flight upstream logins and its one-time codes. Only
-- hashes of the correlation value and of the code are stored.

-- +up
CREATE TABLE broker_flow (
    id UUID PRIMARY KEY,
    broker_state_hash TEXT NOT NULL,
    provider TEXT NOT NULL CHECK (provider IN ('microsoft', 'google')),
    tenant TEXT NOT NULL,
    redirect_uri TEXT NOT NULL,
    vyr_state TEXT NOT NULL,
    vyr_code_challenge TEXT NOT NULL,
    upstream_verifier TEXT NOT NULL,
    nonce TEXT NOT NULL,
    expires_at BIGINT NOT NULL,
    consumed_at BIGINT,
    created_at BIGINT NOT NULL,
    CONSTRAINT broker_flow_state_uq UNIQUE (broker_state_hash)
);

CREATE TABLE broker_code (
    id UUID PRIMARY KEY,
    code_hash TEXT NOT NULL,
    tenant TEXT NOT NULL,
    redirect_uri TEXT NOT NULL,
    vyr_code_challenge TEXT NOT NULL,
    provider TEXT NOT NULL CHECK (provider IN ('microsoft', 'google')),
    subject TEXT NOT NULL,
    email TEXT,
    email_verified BIGINT NOT NULL DEFAULT 0 CHECK (email_verified IN (0, 1)),
    name TEXT,
    entra_tenant_id TEXT,
    hosted_domain TEXT,
    expires_at BIGINT NOT NULL,
    consumed_at BIGINT,
    created_at BIGINT NOT NULL,
    CONSTRAINT broker_code_hash_uq UNIQUE (code_hash)
);

-- +down
DROP TABLE broker_code;
DROP TABLE broker_flow;
