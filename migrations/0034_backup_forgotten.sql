-- When a backup's snapshot was found gone from the repository (forgotten by
-- retention or with its tenant). The row stays as the record of the backup
-- but no longer offers a snapshot to restore, download, drill or read a
-- ledger from.

-- +up
ALTER TABLE backup ADD COLUMN forgotten_at BIGINT;

-- +down
ALTER TABLE backup DROP COLUMN forgotten_at;
