-- When an operator asked to promote an import trial.

-- +up
ALTER TABLE snapshot_instance ADD COLUMN promote_requested_at BIGINT;

-- +down
ALTER TABLE snapshot_instance DROP COLUMN promote_requested_at;
