-- The live revisions of each workload (neither retired nor failed), which a
-- pass counts for every workload the edge serves and retires when another
-- one is served. Retired revisions pile up over a tenant's life; this index
-- holds only the few live ones, so the count reads the index alone.

-- +up
CREATE INDEX idx_workload_revision_live ON workload_revision (workload_id)
    WHERE state NOT IN ('retired', 'failed');

-- +down
DROP INDEX idx_workload_revision_live;
