// Node's ssh2 package as a Cygwin agent client (its CygwinAgent, a client
// none of us wrote): reads the socket file named first, lists the agent's
// keys and, when there are any, signs the text given second with the first
// key. Prints one JSON line: {"keys": [{"type", "comment", "blob"}],
// "signature"} (the blob and the signature in Base64); an error goes to
// standard error with exit code 1. NODE_PATH must lead to the package.
'use strict';
const { CygwinAgent } = require('ssh2');

const [socketFile, text] = process.argv.slice(2);
const agent = new CygwinAgent(socketFile);

function fail(what, err) {
  process.stderr.write(what + ': ' + (err && err.message ? err.message : err) + '\n');
  process.exit(1);
}

agent.getIdentities((err, keys) => {
  if (err) fail('getIdentities', err);
  const out = {
    keys: keys.map((k) => ({ type: k.type, comment: k.comment, blob: k.getPublicSSH().toString('base64') })),
  };
  if (keys.length === 0) {
    process.stdout.write(JSON.stringify(out) + '\n');
    return;
  }
  agent.sign(keys[0], Buffer.from(text || '', 'utf8'), (signErr, signature) => {
    if (signErr) fail('sign', signErr);
    out.signature = Buffer.from(signature).toString('base64');
    process.stdout.write(JSON.stringify(out) + '\n');
  });
});
