-- The archived ephemeral tenants (previews and backup instances), which a
-- pass tears down. Archived tenants are never removed, so they pile up; these
-- are few among them, and this index holds only them.

-- +up
CREATE INDEX idx_tenant_archived_ephemeral ON tenant (slug)
    WHERE state = 'archived' AND ephemeral = 1;

-- +down
DROP INDEX idx_tenant_archived_ephemeral;
