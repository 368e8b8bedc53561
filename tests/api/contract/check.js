// Validates the contract document as OpenAPI 3.0.3 and checks it against
// the route table the program serves.
//   node check.js <openapi.yaml> <routes.json>
// routes.json: [{operation, method, path, params: [{name, in, type,
// required}], body, status}] as the test writes it.
'use strict';
const fs = require('fs');
const SwaggerParser = require('@apidevtools/swagger-parser');

const [docPath, routesPath] = process.argv.slice(2);
const routes = JSON.parse(fs.readFileSync(routesPath, 'utf8'));
const problems = [];
const fail = (msg) => problems.push(msg);

function schemaType(schema) {
  if (!schema) return 'none';
  if (schema.type === 'string' && schema.format === 'uuid') return 'uuid';
  if (schema.type === 'integer' && schema.format === 'int64') return 'int64';
  if (schema.type === 'integer' && schema.format === 'int32') return 'int32';
  if (schema.type === 'string') return 'text';
  return JSON.stringify(schema);
}

const bodyMedia = { json: 'application/json', multipart: 'multipart/form-data', raw: 'application/zip' };

(async () => {
  let api;
  try {
    api = await SwaggerParser.validate(docPath);
  } catch (e) {
    console.error('contract document is not valid OpenAPI: ' + e.message);
    process.exit(1);
  }
  if (api.openapi !== '3.0.3') fail(`openapi is ${api.openapi}, want 3.0.3`);
  if (api.info.version !== '0.1.0') fail(`info.version is ${api.info.version}, want 0.1.0`);

  const seen = new Set();
  for (const r of routes) {
    const where = `${r.operation} (${r.method} ${r.path})`;
    const op = api.paths[r.path] && api.paths[r.path][r.method.toLowerCase()];
    if (!op) {
      fail(`${where}: not in the document`);
      continue;
    }
    seen.add(`${r.method.toLowerCase()} ${r.path}`);
    if (op.operationId !== r.operation) fail(`${where}: operationId is ${op.operationId}`);

    const params = (op.parameters || []).map((p) => ({
      name: p.name, in: p.in, required: !!p.required, type: schemaType(p.schema),
    }));
    const want = r.params.map((p) => ({ name: p.name, in: p.in, required: p.required, type: p.type }));
    if (JSON.stringify(params) !== JSON.stringify(want)) {
      fail(`${where}: parameters ${JSON.stringify(params)}, want ${JSON.stringify(want)}`);
    }

    const successes = Object.keys(op.responses).filter((s) => /^2\d\d$/.test(s));
    if (successes.length !== 1 || Number(successes[0]) !== r.status) {
      fail(`${where}: success statuses ${successes}, want ${r.status}`);
    }
    const media = op.requestBody ? Object.keys(op.requestBody.content) : [];
    const wantMedia = r.body === 'none' ? [] : [bodyMedia[r.body]];
    if (JSON.stringify(media) !== JSON.stringify(wantMedia)) {
      fail(`${where}: request body ${media}, want ${wantMedia}`);
    }
  }
  for (const [path, item] of Object.entries(api.paths)) {
    for (const method of Object.keys(item)) {
      if (!['get', 'put', 'post', 'delete', 'patch', 'head', 'options'].includes(method)) continue;
      if (!seen.has(`${method} ${path}`)) fail(`${method.toUpperCase()} ${path}: not in the route table`);
    }
  }
  if (problems.length) {
    console.error(problems.join('\n'));
    process.exit(1);
  }
  console.log(`contract: ${routes.length} operations agree with the route table`);
})();
