import { describe, expect, it } from 'vitest';
import type { Contact } from '../bridge/commands';
import { contactDisplayName, contactTypeOf } from './contacts';

describe('contact names', () => {
  it.each<[string, Contact, string, string | null]>([
    ['business with a name', { _id: '1', type: 'business', businessName: 'Acme', firstName: 'A' }, 'Acme', 'business'],
    ['business without a name', { _id: '2', type: 'business', businessName: '', firstName: 'Jo', lastName: 'Doe' }, 'Jo Doe', 'business'],
    ['person with a business name', { _id: '3', type: 'individual', businessName: 'Acme', firstName: 'Jo' }, 'Jo', 'individual'],
    ['last name only', { _id: '4', lastName: 'Doe', firstName: null }, 'Doe', null],
    ['nothing', { _id: '5' }, 'Unnamed contact', null],
    ['type from contactType', { _id: '6', businessName: 'Beta', contactType: 'business' } as Contact, 'Beta', 'business'],
  ])('%s', (_, contact, name, type) => {
    expect(contactDisplayName(contact)).toBe(name);
    expect(contactTypeOf(contact)).toBe(type);
  });
});
