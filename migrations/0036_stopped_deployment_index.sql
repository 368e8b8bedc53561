-- The deployments whose workloads a pass stopped, their tenants suspended or
-- archived: every list of the routes the edge serves leaves their tenants
-- out, and a pass looks for the active ones among them to start again. They
-- are few among many running ones; this index holds only them.

-- +up
CREATE INDEX idx_tenant_deployment_stopped ON tenant_deployment (tenant_id)
    WHERE actual_state = 'stopped';

-- +down
DROP INDEX idx_tenant_deployment_stopped;
