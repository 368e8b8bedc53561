-- A snapshot copy is either a read-only view of a backup or an import trial;
-- only views are limited to one per backup.

-- +up
ALTER TABLE snapshot_instance ADD COLUMN purpose TEXT NOT NULL DEFAULT 'view'
    CHECK (purpose IN ('view', 'import'));
DROP INDEX idx_snapshot_instance_backup;
CREATE UNIQUE INDEX idx_snapshot_instance_backup ON snapshot_instance (backup_id) WHERE purpose = 'view';

-- +down
DROP INDEX idx_snapshot_instance_backup;
CREATE UNIQUE INDEX idx_snapshot_instance_backup ON snapshot_instance (backup_id);
ALTER TABLE snapshot_instance DROP COLUMN purpose;
