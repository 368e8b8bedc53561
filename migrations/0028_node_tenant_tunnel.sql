-- A node's public key on the self-hosted tenants' tunnel.

-- +up
ALTER TABLE node ADD COLUMN tenant_wg_public_key TEXT;
