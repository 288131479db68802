import { ActionIcon, AppShell, Group, ThemeIcon, Title, Tooltip } from '@mantine/core';
import { IconArrowLeft } from '@tabler/icons-react';
import type { ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { BRAND_GRADIENT } from '../theme';

// The 60 px bar of a screen reached from the dashboard: back, the screen's icon and title.
export function ScreenHeader({ title, icon }: { title: string; icon: ReactNode }) {
  const navigate = useNavigate();
  return (
    <AppShell.Header>
      <Group h="100%" px="md" gap="sm">
        <Tooltip label="Back to Dashboard">
          <ActionIcon variant="subtle" aria-label="Back to Dashboard" onClick={() => navigate('/dashboard')}>
            <IconArrowLeft size={20} />
          </ActionIcon>
        </Tooltip>
        <ThemeIcon variant="gradient" gradient={BRAND_GRADIENT} size="lg">
          {icon}
        </ThemeIcon>
        <Title order={3}>{title}</Title>
      </Group>
    </AppShell.Header>
  );
}

// A screen with that bar and a centred column at most 600 px wide.
export function HeaderedScreen({
  title,
  icon,
  children,
  width = 600,
}: {
  title: string;
  icon: ReactNode;
  children: ReactNode;
  width?: number;
}) {
  return (
    <AppShell header={{ height: 60 }} padding="md">
      <ScreenHeader title={title} icon={icon} />
      <AppShell.Main style={{ height: '100vh', overflowY: 'auto' }}>
        <div style={{ maxWidth: width, margin: '0 auto' }}>{children}</div>
      </AppShell.Main>
    </AppShell>
  );
}
