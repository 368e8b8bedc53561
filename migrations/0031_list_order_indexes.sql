-- Indexes for the orderings and filters of the lists and the reconcile pass:
-- a page of tenants, newest first, with or without a state, and a page of
-- the audit log, newest first, read without sorting the whole table.

-- +up
CREATE INDEX idx_tenant_created ON tenant (created_at);
CREATE INDEX idx_tenant_state_created ON tenant (state, created_at);
CREATE INDEX idx_audit_log_created ON audit_log (created_at, id);

-- +down
DROP INDEX idx_audit_log_created;
DROP INDEX idx_tenant_state_created;
DROP INDEX idx_tenant_created;
