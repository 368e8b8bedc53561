-- Durable workloads of tenants and platform services, and their deployment
-- generations.

-- +up
CREATE TABLE managed_workload (
    id UUID PRIMARY KEY,
    tenant_id UUID UNIQUE REFERENCES tenant (id),
    workload_key TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL CHECK (kind IN ('tenant', 'preview', 'service')),
    desired_image TEXT NOT NULL,
    desired_digest TEXT,
    desired_state TEXT NOT NULL CHECK (desired_state IN ('running', 'stopped')),
    active_revision_id UUID,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);

CREATE TABLE workload_revision (
    id UUID PRIMARY KEY,
    workload_id UUID NOT NULL REFERENCES managed_workload (id),
    image_ref TEXT NOT NULL,
    image_digest TEXT NOT NULL,
    container_name TEXT NOT NULL,
    container_id TEXT NOT NULL,
    endpoint TEXT NOT NULL,
    state TEXT NOT NULL,
    last_error TEXT,
    created_at BIGINT NOT NULL,
    ready_at BIGINT,
    activated_at BIGINT,
    retired_at BIGINT,
    updated_at BIGINT NOT NULL
);

CREATE INDEX idx_workload_revision_workload ON workload_revision (workload_id, created_at);

-- +down
DROP TABLE workload_revision;
DROP TABLE managed_workload;
