-- The first control-plane schema: tenants and what hangs off them, the
-- first node registry, backups, releases, settings, the audit log and e-mail
-- verifications. Identifiers are application-made UUIDs, instants are BIGINT
-- Unix milliseconds set by the application, flags are BIGINT 0 or 1.

-- +up
CREATE TABLE tenant (
    id UUID PRIMARY KEY,
    slug TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL,
    state TEXT NOT NULL,
    hosting_kind TEXT NOT NULL,
    environment TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'tenant',
    branch TEXT,
    seed_on_boot BIGINT NOT NULL DEFAULT 0 CHECK (seed_on_boot IN (0, 1)),
    ephemeral BIGINT NOT NULL DEFAULT 0 CHECK (ephemeral IN (0, 1)),
    last_push_at BIGINT,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);

-- One preview per branch; tenants without a branch are not constrained.
CREATE UNIQUE INDEX idx_tenant_branch ON tenant (branch) WHERE branch IS NOT NULL;

CREATE TABLE tenant_route (
    id UUID PRIMARY KEY,
    tenant_id UUID NOT NULL REFERENCES tenant (id),
    host TEXT NOT NULL UNIQUE,
    upstream_kind TEXT NOT NULL,
    upstream_target TEXT NOT NULL,
    tls_state TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);

CREATE INDEX idx_tenant_route_tenant ON tenant_route (tenant_id);

CREATE TABLE tenant_deployment (
    id UUID PRIMARY KEY,
    tenant_id UUID NOT NULL UNIQUE REFERENCES tenant (id),
    desired_image TEXT NOT NULL,
    actual_image TEXT,
    release_channel TEXT NOT NULL,
    rollout_ring TEXT NOT NULL,
    desired_state TEXT NOT NULL,
    actual_state TEXT NOT NULL,
    last_error TEXT,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);

CREATE TABLE tenant_storage (
    id UUID PRIMARY KEY,
    tenant_id UUID NOT NULL UNIQUE REFERENCES tenant (id),
    cluster TEXT NOT NULL,
    db_name TEXT NOT NULL,
    app_dsn TEXT NOT NULL,
    blob_ref TEXT NOT NULL,
    backup_policy TEXT NOT NULL,
    schema_version BIGINT NOT NULL DEFAULT 0,
    schema_status TEXT NOT NULL DEFAULT 'pending' CHECK (schema_status IN ('pending', 'ready', 'error')),
    last_backup_at BIGINT,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);

CREATE TABLE tenant_auth (
    id UUID PRIMARY KEY,
    tenant_id UUID NOT NULL UNIQUE REFERENCES tenant (id),
    mode TEXT NOT NULL,
    issuer TEXT,
    audience TEXT,
    jwks_uri TEXT,
    client_id TEXT,
    scopes TEXT,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);

CREATE TABLE tenant_mail (
    id UUID PRIMARY KEY,
    tenant_id UUID NOT NULL UNIQUE REFERENCES tenant (id),
    address TEXT NOT NULL UNIQUE,
    forward_to TEXT,
    ingest_enabled BIGINT NOT NULL DEFAULT 0 CHECK (ingest_enabled IN (0, 1)),
    status TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);

CREATE TABLE agent_node (
    id UUID PRIMARY KEY,
    kind TEXT NOT NULL,
    hostname TEXT NOT NULL,
    version TEXT NOT NULL,
    wg_public_key TEXT,
    wg_ip TEXT,
    last_seen_at BIGINT,
    status TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);

CREATE TABLE backup (
    id UUID PRIMARY KEY,
    tenant_id UUID NOT NULL REFERENCES tenant (id),
    snapshot_ref TEXT NOT NULL,
    kind TEXT NOT NULL,
    started_at BIGINT NOT NULL,
    finished_at BIGINT,
    status TEXT NOT NULL,
    size_bytes BIGINT,
    restore_tested_at BIGINT,
    created_at BIGINT NOT NULL
);

CREATE INDEX idx_backup_tenant ON backup (tenant_id);

CREATE TABLE release (
    id UUID PRIMARY KEY,
    image_ref TEXT NOT NULL,
    channel TEXT NOT NULL,
    state TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    promoted_at BIGINT,
    halt_reason TEXT
);

CREATE TABLE control_setting (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);

CREATE TABLE audit_log (
    id UUID PRIMARY KEY,
    actor TEXT NOT NULL,
    action TEXT NOT NULL,
    target_type TEXT NOT NULL,
    target_id TEXT NOT NULL,
    payload TEXT,
    created_at BIGINT NOT NULL
);

CREATE INDEX idx_audit_log_target ON audit_log (target_type, target_id);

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

-- +down
DROP TABLE email_verification;
DROP TABLE audit_log;
DROP TABLE control_setting;
DROP TABLE release;
DROP TABLE backup;
DROP TABLE agent_node;
DROP TABLE tenant_mail;
DROP TABLE tenant_auth;
DROP TABLE tenant_storage;
DROP TABLE tenant_deployment;
DROP TABLE tenant_route;
DROP TABLE tenant;
