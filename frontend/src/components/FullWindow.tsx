import { Center } from '@mantine/core';
import type { ReactNode } from 'react';
import { SCREEN_BACKGROUND } from '../theme';

// Fills the window with the brand background and centres its content.
export function FullWindow({ children }: { children: ReactNode }) {
  return (
    <Center h="100%" w="100%" p="md" style={{ background: SCREEN_BACKGROUND, overflow: 'auto' }}>
      {children}
    </Center>
  );
}
