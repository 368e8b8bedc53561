-- A failed backup that may have stored a snapshot its row does not name: one
-- a stopped process left running, closed at the next start while the
-- repository could not be asked for its snapshot. Where a listing of the
-- repository fails, such a row counts as stored. Rows closed so before this
-- column existed say so in their error.

-- +up
ALTER TABLE backup ADD COLUMN snapshot_unknown BOOLEAN NOT NULL DEFAULT false;

UPDATE backup SET snapshot_unknown = true
WHERE status = 'failed' AND snapshot_ref = ''
  AND error LIKE 'interrupted: the control plane stopped before this backup finished; '
                 'the repository could not be asked for its snapshot%';

-- +down
ALTER TABLE backup DROP COLUMN snapshot_unknown;
