// Holds the program's API records against the component schemas of the
// contract document, with a JSON Schema validator of its own.
//   node records.js examples <openapi.yaml> <name>...
//     prints {name: example}: a request body with every property the schema
//     names; a name is a component schema or "op:<operationId>" for a body
//     defined inline.
//   node records.js validate <openapi.yaml> <samples.json>
//     samples.json: [{schema, full, json}] as the test writes them. Every
//     sample must match its schema, with no key the schema lacks; a full
//     sample (every optional member set) must carry every key it names.
'use strict';
const fs = require('fs');
const SwaggerParser = require('@apidevtools/swagger-parser');
const Ajv = require('ajv');

function requestSchema(api, name) {
  if (!name.startsWith('op:')) return api.components.schemas[name];
  const id = name.slice(3);
  for (const item of Object.values(api.paths)) {
    for (const op of Object.values(item)) {
      if (op && op.operationId === id) return op.requestBody.content['application/json'].schema;
    }
  }
  return undefined;
}

function example(schema) {
  if (schema.enum) return schema.enum[0];
  switch (schema.type) {
    case 'object': {
      const out = {};
      for (const [k, v] of Object.entries(schema.properties || {})) out[k] = example(v);
      return out;
    }
    case 'array':
      return [example(schema.items)];
    case 'boolean':
      return true;
    case 'integer':
      return schema.minimum > 1 ? schema.minimum : 1;
    case 'string':
      if (schema.format === 'uuid') return '0190a0b1-2c3d-7e4f-8a9b-0c1d2e3f4a5b';
      if (schema.format === 'date-time') return '2026-01-02T03:04:05Z';
      if (schema.format === 'email') return 'admin@acme.example';
      return 'x';
    default:
      throw new Error('no example for ' + JSON.stringify(schema));
  }
}

// The shape of a record is what this check is about: names, types, nullability
// and presence. Value rules (enumerations, patterns, lengths) are the
// handlers' business and are left to their own tests.
function shapeOnly(schema) {
  if (Array.isArray(schema)) return schema.map(shapeOnly);
  if (schema === null || typeof schema !== 'object') return schema;
  const out = {};
  for (const [k, v] of Object.entries(schema)) {
    if (['enum', 'pattern', 'format', 'minLength', 'maxLength', 'minimum', 'maximum', 'default',
      'description', 'minItems', 'maxItems'].includes(k)) continue;
    out[k] = shapeOnly(v);
  }
  if (out.type === 'object') out.additionalProperties = false;
  return out;
}

// Every key the schema names, at every depth, present in a full sample.
function missingKeys(schema, value, where, out) {
  if (value === null || value === undefined) return;
  if (schema.type === 'object') {
    for (const [k, v] of Object.entries(schema.properties || {})) {
      if (!(k in value)) out.push(`${where}.${k}`);
      else missingKeys(v, value[k], `${where}.${k}`, out);
    }
  } else if (schema.type === 'array') {
    if (value.length === 0) out.push(`${where}[]`);
    value.forEach((v, i) => missingKeys(schema.items, v, `${where}[${i}]`, out));
  }
}

(async () => {
  const [verb, docPath, ...rest] = process.argv.slice(2);
  const api = await SwaggerParser.dereference(docPath);
  if (verb === 'examples') {
    const out = {};
    for (const name of rest) {
      const schema = requestSchema(api, name);
      if (!schema) {
        console.error(`no request schema ${name}`);
        process.exit(1);
      }
      out[name] = example(schema);
    }
    console.log(JSON.stringify(out));
    return;
  }
  const samples = JSON.parse(fs.readFileSync(rest[0], 'utf8'));
  const ajv = new Ajv({ strict: false, allErrors: true });
  const problems = [];
  const seen = new Set();
  for (const s of samples) {
    const schema = api.components.schemas[s.schema];
    if (!schema) {
      problems.push(`${s.schema}: not a schema of the document`);
      continue;
    }
    seen.add(s.schema);
    const value = JSON.parse(s.json);
    const validate = ajv.compile(shapeOnly(schema));
    const kind = s.full ? 'full' : 'empty';
    if (!validate(value)) {
      for (const e of validate.errors) {
        const extra = e.params && e.params.additionalProperty ? ` (${e.params.additionalProperty})` : '';
        problems.push(`${s.schema} (${kind}): ${e.instancePath || '/'} ${e.message}${extra}`);
      }
    }
    if (s.full) {
      const missing = [];
      missingKeys(schema, value, s.schema, missing);
      for (const m of missing) problems.push(`${s.schema} (full): ${m} not written`);
    }
  }
  if (problems.length) {
    console.error(problems.join('\n'));
    process.exit(1);
  }
  console.log(`records: ${seen.size} schemas agree with their records`);
})().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
