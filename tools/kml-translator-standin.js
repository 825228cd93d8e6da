// Stand-in for the KML translator script, for when the machine's own node
// runs it: it converts nothing and records the call exactly as
// tools/translator-standin does ("node", the niceness, then the script and
// its arguments, tab-separated, one line in $VANTOREL_ROOT/sim/translators.log).
const fs = require('fs');
const os = require('os');
const root = process.env.VANTOREL_ROOT;
if (!root) {
    console.error('VANTOREL_ROOT is not set');
    process.exit(2);
}
const fields = ['node', 'nice=' + os.getPriority(), ...process.argv.slice(1)];
fs.appendFileSync(root + '/sim/translators.log', fields.join('\t') + '\n');
console.log('translator stand-in node: ' + (process.argv.length - 1) + ' arguments');
