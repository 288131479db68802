// Types of gen-contract.mjs for the page's tests.
export const CONTRACT_FILE: string;
export const OUTPUT_FILE: string;
export function tsType(type: unknown, where: string): string;
export function generate(contract: unknown): string;
