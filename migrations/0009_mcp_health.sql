-- The health the control plane observes of a workload, kept apart from its
-- desired state.

-- +up
ALTER TABLE managed_workload ADD COLUMN observed_state TEXT NOT NULL DEFAULT 'provisioning'
    CHECK (observed_state IN ('provisioning', 'healthy', 'degraded'));
ALTER TABLE managed_workload ADD COLUMN last_error TEXT;
ALTER TABLE managed_workload ADD COLUMN last_checked_at BIGINT;

-- +down
ALTER TABLE managed_workload DROP COLUMN last_checked_at;
ALTER TABLE managed_workload DROP COLUMN last_error;
ALTER TABLE managed_workload DROP COLUMN observed_state;
