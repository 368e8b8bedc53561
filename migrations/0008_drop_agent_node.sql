-- The first node registry gives way to managed nodes.

-- +up
DROP TABLE agent_node;

-- +down
CREATE TABLE agent_node (
    id UUID PRIMARY KEY,
    kind TEXT NOT NULL,
    hostname TEXT NOT NULL,
    version TEXT NOT NULL,
    wg_public_key TEXT,
    wg_ip TEXT,
    last_seen_at BIGINT,
    status TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);
