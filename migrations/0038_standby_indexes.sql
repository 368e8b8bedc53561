-- The two small sets through which a pass finds the tenants to stop or to
-- start again: the deployments not recorded stopped (or whose stop failed),
-- and the tenants to run. Neither grows with the tenants ever archived, which
-- are never removed; joined, they give the few tenants whose deployment
-- disagrees with their state without reading the others.

-- +up
CREATE INDEX idx_tenant_deployment_unstopped ON tenant_deployment (tenant_id)
    WHERE actual_state <> 'stopped' OR last_error IS NOT NULL;

CREATE INDEX idx_tenant_to_run ON tenant (id)
    WHERE state NOT IN ('suspended', 'archived');

-- +down
DROP INDEX idx_tenant_to_run;
DROP INDEX idx_tenant_deployment_unstopped;
