-- Temporary copies of a tenant restored from one of its backups; the copy is
-- a tenant of kind "snapshot" and runs a workload of that kind.

-- +up
CREATE TABLE snapshot_instance (
    tenant_id UUID PRIMARY KEY REFERENCES tenant (id),
    source_tenant_id UUID NOT NULL REFERENCES tenant (id),
    backup_id UUID NOT NULL REFERENCES backup (id),
    expires_at BIGINT NOT NULL,
    restored_at BIGINT,
    error TEXT,
    created_at BIGINT NOT NULL
);

CREATE INDEX idx_snapshot_instance_source ON snapshot_instance (source_tenant_id, created_at DESC);
CREATE INDEX idx_snapshot_instance_expires ON snapshot_instance (expires_at);
CREATE UNIQUE INDEX idx_snapshot_instance_backup ON snapshot_instance (backup_id);

ALTER TABLE managed_workload DROP CONSTRAINT managed_workload_kind_check;
ALTER TABLE managed_workload ADD CONSTRAINT managed_workload_kind_check
    CHECK (kind IN ('tenant', 'preview', 'service', 'snapshot'));

-- +down
ALTER TABLE managed_workload DROP CONSTRAINT managed_workload_kind_check;
ALTER TABLE managed_workload ADD CONSTRAINT managed_workload_kind_check
    CHECK (kind IN ('tenant', 'preview', 'service'));
DROP TABLE snapshot_instance;
