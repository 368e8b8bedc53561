-- Sign-in through the login broker: the providers offered to a tenant and
-- its first administrator's address.

-- +up
ALTER TABLE tenant_auth ADD COLUMN providers TEXT;
ALTER TABLE tenant_auth ADD COLUMN signup_admin_email TEXT;

-- +down
ALTER TABLE tenant_auth DROP COLUMN signup_admin_email;
ALTER TABLE tenant_auth DROP COLUMN providers;
