-- A variable-length base type that borrows the server's own text routines, so
-- it needs no compiled code. Values are written '[1,2,3]' as the real
-- extension writes them; the type modifier fixes the dimension, and every
-- assignment to a typed column parses and checks the value.
CREATE TYPE vector;

CREATE FUNCTION vector_in(cstring) RETURNS vector
  AS 'textin' LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION vector_out(vector) RETURNS cstring
  AS 'textout' LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION vector_recv(internal) RETURNS vector
  AS 'textrecv' LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION vector_send(vector) RETURNS bytea
  AS 'textsend' LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION vector_typmod_in(cstring[]) RETURNS integer
  AS 'varchartypmodin' LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE;

CREATE TYPE vector (
  INPUT = vector_in, OUTPUT = vector_out,
  RECEIVE = vector_recv, SEND = vector_send,
  TYPMOD_IN = vector_typmod_in,
  INTERNALLENGTH = VARIABLE, STORAGE = extended, CATEGORY = 'U'
);

CREATE CAST (vector AS text) WITH INOUT AS ASSIGNMENT;
CREATE CAST (text AS vector) WITH INOUT AS ASSIGNMENT;

CREATE FUNCTION vector_elems(v vector) RETURNS real[] AS $$
DECLARE
  t text := btrim(v::text);
BEGIN
  IF t !~ '^\[.*\]$' THEN
    RAISE EXCEPTION 'malformed vector literal: "%"', t USING ERRCODE = '22P02';
  END IF;
  RETURN ('{' || substr(t, 2, length(t) - 2) || '}')::real[];
END $$ LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION vector_dims(vector) RETURNS integer
  AS $$ SELECT coalesce(array_length(vector_elems($1), 1), 0) $$
  LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE;

-- varchartypmodin stores the declared dimension plus the 4-byte header size.
CREATE FUNCTION vector_enforce(v vector, typmod integer, explicit boolean) RETURNS vector AS $$
BEGIN
  PERFORM vector_elems(v);
  IF typmod >= 0 AND vector_dims(v) <> typmod - 4 THEN
    RAISE EXCEPTION 'expected % dimensions, not %', typmod - 4, vector_dims(v)
      USING ERRCODE = '22000';
  END IF;
  RETURN v;
END $$ LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE;

CREATE CAST (vector AS vector) WITH FUNCTION vector_enforce(vector, integer, boolean) AS IMPLICIT;

CREATE FUNCTION vector_check_same(a vector, b vector) RETURNS void AS $$
BEGIN
  IF vector_dims(a) <> vector_dims(b) THEN
    RAISE EXCEPTION 'different vector dimensions % and %', vector_dims(a), vector_dims(b)
      USING ERRCODE = '22000';
  END IF;
END $$ LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION l2_distance(a vector, b vector) RETURNS double precision AS $$
BEGIN
  PERFORM vector_check_same(a, b);
  RETURN (SELECT sqrt(coalesce(sum((x - y)::double precision ^ 2), 0))
          FROM unnest(vector_elems(a), vector_elems(b)) AS t(x, y));
END $$ LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION inner_product(a vector, b vector) RETURNS double precision AS $$
BEGIN
  PERFORM vector_check_same(a, b);
  RETURN (SELECT coalesce(sum(x::double precision * y), 0)
          FROM unnest(vector_elems(a), vector_elems(b)) AS t(x, y));
END $$ LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION negative_inner_product(a vector, b vector) RETURNS double precision
  AS $$ SELECT -inner_product(a, b) $$ LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION cosine_distance(a vector, b vector) RETURNS double precision AS $$
DECLARE
  na double precision;
  nb double precision;
BEGIN
  PERFORM vector_check_same(a, b);
  SELECT sqrt(sum(x::double precision * x)), sqrt(sum(y::double precision * y))
    INTO na, nb FROM unnest(vector_elems(a), vector_elems(b)) AS t(x, y);
  IF na IS NULL OR nb IS NULL OR na = 0 OR nb = 0 THEN
    RETURN 'NaN'::double precision;
  END IF;
  RETURN 1 - inner_product(a, b) / (na * nb);
END $$ LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE;

CREATE OPERATOR <-> (LEFTARG = vector, RIGHTARG = vector, FUNCTION = l2_distance, COMMUTATOR = '<->');
CREATE OPERATOR <#> (LEFTARG = vector, RIGHTARG = vector, FUNCTION = negative_inner_product, COMMUTATOR = '<#>');
CREATE OPERATOR <=> (LEFTARG = vector, RIGHTARG = vector, FUNCTION = cosine_distance, COMMUTATOR = '<=>');
