// Finds the commands the page's own code invokes, for the contract's invokedByPage marks: every
// call of the bridge's `invoke` whose command name is written as a literal.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import ts from 'typescript';

export interface SourceFile {
  path: string;
  text: string;
}

// Command name -> the files that invoke it.
export function invokedCommands(files: SourceFile[]): Map<string, string[]> {
  const found = new Map<string, string[]>();
  for (const file of files) {
    const kind = file.path.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
    const source = ts.createSourceFile(file.path, file.text, ts.ScriptTarget.ES2022, false, kind);
    const visit = (node: ts.Node) => {
      if (
        ts.isCallExpression(node) &&
        ts.isIdentifier(node.expression) &&
        node.expression.text === 'invoke' &&
        node.arguments.length > 0 &&
        ts.isStringLiteralLike(node.arguments[0])
      ) {
        const name = node.arguments[0].text;
        const where = found.get(name) ?? [];
        if (!where.includes(file.path)) where.push(file.path);
        found.set(name, where);
      }
      ts.forEachChild(node, visit);
    };
    visit(source);
  }
  return found;
}

// One text per command whose mark disagrees with the page's code.
export function invokedByPageMismatches(
  commands: { name: string; invokedByPage?: boolean }[],
  invoked: Map<string, string[]>,
): string[] {
  const out: string[] = [];
  const known = new Set(commands.map((c) => c.name));
  for (const command of commands) {
    const where = invoked.get(command.name);
    if (where && !command.invokedByPage) {
      out.push(`${command.name}: invoked in ${where.join(', ')} but not marked invokedByPage`);
    } else if (!where && command.invokedByPage) {
      out.push(`${command.name}: marked invokedByPage but the page never invokes it`);
    }
  }
  for (const [name, where] of invoked) {
    if (!known.has(name)) out.push(`${name}: invoked in ${where.join(', ')} but not in the contract`);
  }
  return out;
}

// The page's own sources under `root`: tests and test helpers left out.
export function pageSources(root: string): SourceFile[] {
  const files: SourceFile[] = [];
  const walk = (dir: string) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) {
        if (entry.name !== 'test') walk(path);
      } else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name)) {
        files.push({ path: relative(root, path), text: readFileSync(path, 'utf8') });
      }
    }
  };
  walk(root);
  return files;
}
