import type { Contact } from '../bridge/commands';

// The type of a contact: `type`, or the `contactType` that some lists carry instead.
export function contactTypeOf(contact: Contact): string | null {
  if (contact.type) return contact.type;
  const fallback = (contact as { contactType?: unknown }).contactType;
  return typeof fallback === 'string' && fallback !== '' ? fallback : null;
}

// How a contact is named on screen.
export function contactDisplayName(contact: Contact): string {
  if (contactTypeOf(contact) === 'business' && contact.businessName) return contact.businessName;
  const name = [contact.firstName, contact.lastName].filter((part) => part).join(' ');
  return name === '' ? 'Unnamed contact' : name;
}
