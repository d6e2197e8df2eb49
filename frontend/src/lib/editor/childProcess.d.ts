// The part of node's child_process that the find check uses to ask Python for its case folding
// (the front end's type check has no node declarations; vitest runs the check under node).
declare module 'node:child_process' {
  export function spawnSync(command: string, args: string[], options: { encoding: 'utf8' }): { status: number | null; stdout: string; stderr: string };
}
