// Checks values against the shared command and event contract, so that the fakes used in tests
// speak exactly what the native side speaks.
import contractJson from '../../../contract/bridge-contract.json';

export interface ContractType {
  type: 'string' | 'boolean' | 'integer' | 'null' | 'array' | 'map' | 'record';
  format?: 'u32' | 'u64' | 'i64';
  nullable?: boolean;
  items?: ContractType;
  values?: ContractType | string[];
  record?: string;
}

interface ContractField {
  key: string;
  type: ContractType;
  optional?: boolean;
}

export interface ContractCommand {
  name: string;
  args: ContractField[];
  result: ContractType;
}

export interface ContractEvent {
  name: string;
  payload: ContractType;
}

interface Contract {
  commands: ContractCommand[];
  events: ContractEvent[];
  records: Record<string, { fields: ContractField[] }>;
}

export const contract = contractJson as unknown as Contract;

const RANGES: Record<string, [number, number]> = {
  u32: [0, 4294967295],
  u64: [0, Number.MAX_SAFE_INTEGER],
  i64: [Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER],
};

function checkFields(fields: ContractField[], value: unknown, path: string, out: string[]) {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    out.push(`${path}: expected an object`);
    return;
  }
  const object = value as Record<string, unknown>;
  for (const field of fields) {
    if (!(field.key in object) || object[field.key] === undefined) {
      if (!field.optional) out.push(`${path}.${field.key}: missing`);
      continue;
    }
    checkValue(field.type, object[field.key], `${path}.${field.key}`, out);
  }
  const known = new Set(fields.map((f) => f.key));
  for (const key of Object.keys(object)) {
    if (!known.has(key)) out.push(`${path}.${key}: not in the contract`);
  }
}

export function checkValue(type: ContractType, value: unknown, path: string, out: string[]): void {
  if (value === null) {
    if (type.type !== 'null' && !type.nullable) out.push(`${path}: null is not allowed`);
    return;
  }
  switch (type.type) {
    case 'null':
      if (value !== undefined) out.push(`${path}: expected null`);
      return;
    case 'string':
    case 'boolean':
      if (typeof value !== type.type) out.push(`${path}: expected a ${type.type}`);
      return;
    case 'integer': {
      const [min, max] = RANGES[type.format ?? 'i64'];
      if (!Number.isInteger(value) || (value as number) < min || (value as number) > max) {
        out.push(`${path}: expected an integer of ${type.format}`);
      }
      return;
    }
    case 'array':
      if (!Array.isArray(value)) out.push(`${path}: expected an array`);
      else value.forEach((item, i) => checkValue(type.items!, item, `${path}[${i}]`, out));
      return;
    case 'map':
      if (typeof value !== 'object' || Array.isArray(value)) out.push(`${path}: expected an object`);
      else
        for (const [k, v] of Object.entries(value as object))
          checkValue(type.values as ContractType, v, `${path}.${k}`, out);
      return;
    case 'record': {
      const record = contract.records[type.record!];
      if (!record) out.push(`${path}: unknown record ${type.record}`);
      else checkFields(record.fields, value, path, out);
      return;
    }
  }
}

export function findCommand(name: string): ContractCommand | undefined {
  return contract.commands.find((c) => c.name === name);
}

export function checkInvocation(name: string, args: Record<string, unknown>): string[] {
  const command = findCommand(name);
  if (!command) return [`${name}: not a command of the contract`];
  const out: string[] = [];
  checkFields(command.args, args, `${name}(args)`, out);
  return out;
}

export function checkResult(name: string, result: unknown): string[] {
  const command = findCommand(name);
  if (!command) return [];
  const out: string[] = [];
  checkValue(command.result, result, `${name}(result)`, out);
  return out;
}

export function checkEventPayload(name: string, payload: unknown): string[] {
  const event = contract.events.find((e) => e.name === name);
  if (!event) return [`${name}: not an event of the contract`];
  const out: string[] = [];
  checkValue(event.payload, payload, `${name}(payload)`, out);
  return out;
}
