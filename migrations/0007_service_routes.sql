-- Edge routes of platform services, at most one per workload.

-- +up
CREATE TABLE service_route (
    id UUID PRIMARY KEY,
    workload_id UUID NOT NULL UNIQUE REFERENCES managed_workload (id),
    host TEXT NOT NULL UNIQUE,
    target TEXT NOT NULL,
    proxy_policy TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('active', 'disabled')),
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);

-- +down
DROP TABLE service_route;
