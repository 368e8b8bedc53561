-- Self-hosted tenants reach the platform through a tunnel: their address on
-- it (one tenant per address) and their public key.

-- +up
ALTER TABLE tenant ADD COLUMN tunnel_ip TEXT;
ALTER TABLE tenant ADD COLUMN wg_public_key TEXT;
CREATE UNIQUE INDEX idx_tenant_tunnel_ip ON tenant (tunnel_ip) WHERE tunnel_ip IS NOT NULL;
