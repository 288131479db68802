import type { AuthUserInfo, PkceChallenge } from '../bridge/commands';

export const USER: AuthUserInfo = {
  id: 'u1',
  email: 'ana@example.com',
  name: 'Ana',
  account_id: 'a1',
  account_name: 'Firm',
};

export const CHALLENGE: PkceChallenge = {
  code_verifier: 'verifier-43-chars-aaaaaaaaaaaaaaaaaaaaaaaaa',
  code_challenge: 'chal+lenge/=',
  state: 'st&ate=1',
};
