import { AppShell, Container, Title } from '@mantine/core';
import type { ReactNode } from 'react';

// The frame of the signed-in screens.
export function ScreenFrame({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <AppShell padding="md">
      <AppShell.Main>
        <Container size="lg">
          <Title order={2} mb="md">
            {title}
          </Title>
          {children}
        </Container>
      </AppShell.Main>
    </AppShell>
  );
}
