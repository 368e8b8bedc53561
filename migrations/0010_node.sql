-- Managed remote hosts, configured over SSH.

-- +up
CREATE TABLE node (
    id UUID PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    address TEXT NOT NULL,
    ssh_user TEXT NOT NULL,
    ssh_port INT NOT NULL,
    roles TEXT NOT NULL,
    wg_public_key TEXT,
    wg_ip TEXT,
    ssh_host_key TEXT,
    version TEXT,
    status TEXT NOT NULL CHECK (status IN ('pending', 'active', 'draining', 'offboarded')),
    last_seen_at BIGINT,
    last_applied_hash TEXT,
    last_error TEXT,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);

-- +down
DROP TABLE node;
