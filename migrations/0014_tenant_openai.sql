-- The AI provider project, service account and key issued for a tenant. The
-- key is stored encrypted by the application.

-- +up
CREATE TABLE tenant_openai_credential (
    tenant_id UUID PRIMARY KEY REFERENCES tenant (id),
    project_id TEXT NOT NULL,
    service_account_id TEXT NOT NULL,
    api_key TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);

-- +down
DROP TABLE tenant_openai_credential;
