-- An operator-set image that overrides the automatic choice.

-- +up
ALTER TABLE tenant_deployment ADD COLUMN image_pin TEXT;

-- +down
ALTER TABLE tenant_deployment DROP COLUMN image_pin;
