// Reads /zr/ from the parameter store with the SDK's own defaults (credential
// chain, region, endpoint, retries) and prints one JSON line: {"ok": true}
// or {"ok": false, "error": "..."}.
"use strict";
const { SSMClient, GetParametersByPathCommand } = require("@aws-sdk/client-ssm");

async function main() {
  try {
    const client = new SSMClient({});
    const out = await client.send(new GetParametersByPathCommand({ Path: "/zr/", WithDecryption: true }));
    const names = (out.Parameters || []).map((p) => p.Name);
    console.log(JSON.stringify({ ok: true, names }));
  } catch (e) {
    console.log(JSON.stringify({ ok: false, error: `${e.name}: ${e.message}`.slice(0, 300) }));
  }
}
main();
