-- Why a backup failed, and restore drills that prove backups on scratch
-- nodes.

-- +up
ALTER TABLE backup ADD COLUMN error TEXT;

CREATE TABLE restore_drill (
    id UUID PRIMARY KEY,
    tenant_id UUID NOT NULL REFERENCES tenant (id),
    backup_id UUID NOT NULL REFERENCES backup (id),
    node_id UUID NOT NULL,
    started_at BIGINT NOT NULL,
    finished_at BIGINT,
    status TEXT NOT NULL CHECK (status IN ('running', 'ok', 'failed')),
    endpoints_total BIGINT,
    endpoints_equal BIGINT,
    endpoints_discounted BIGINT,
    error TEXT,
    created_at BIGINT NOT NULL
);

CREATE INDEX idx_restore_drill_tenant ON restore_drill (tenant_id, started_at DESC);

-- +down
DROP TABLE restore_drill;
ALTER TABLE backup DROP COLUMN error;
