-- The SHA-256 of a backup's archive; older backups have none ('').

-- +up
ALTER TABLE backup ADD COLUMN digest TEXT NOT NULL DEFAULT '';

-- +down
ALTER TABLE backup DROP COLUMN digest;
