import { NumberInput } from '@mantine/core';
import { useEffect, useRef, useState } from 'react';
import { useAppDispatch, useAppSelector } from '../store';
import { updateSetting } from '../store/settingsSlice';
import { CACHE_MAX_MB, CACHE_MIN_MB, CACHE_WRITE_DELAY_MS, cacheSizeToWrite } from './cacheSize';

// The cache limit: typing edits a local draft; the limit is written once the user leaves the
// field or pauses, never per keystroke (a half-typed "1" of "1000" would evict nearly everything).
export function CacheSizeField() {
  const dispatch = useAppDispatch();
  const stored = useAppSelector((s) => s.settings.maxCacheSizeMb);
  const [draft, setDraft] = useState<string | number>(stored);
  const draftRef = useRef<string | number>(stored);
  const editing = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (!editing.current) {
      draftRef.current = stored;
      setDraft(stored);
    }
  }, [stored]);

  const commit = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    if (!editing.current) return;
    editing.current = false;
    const value = cacheSizeToWrite(draftRef.current);
    const shown = value ?? stored;
    draftRef.current = shown;
    setDraft(shown);
    if (value !== null && value !== stored) {
      dispatch(updateSetting({ key: 'max_cache_size_mb', value: String(value) }));
    }
  };
  const commitRef = useRef(commit);
  commitRef.current = commit;

  // Leaving the screen mid-edit still writes the last value.
  useEffect(() => () => commitRef.current(), []);

  return (
    <NumberInput
      label="Maximum Cache Size (MB)"
      description="Local storage limit for downloaded files"
      min={CACHE_MIN_MB}
      max={CACHE_MAX_MB}
      step={100}
      clampBehavior="none"
      allowDecimal={false}
      value={draft}
      onChange={(value) => {
        editing.current = true;
        draftRef.current = value;
        setDraft(value);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => commitRef.current(), CACHE_WRITE_DELAY_MS);
      }}
      onBlur={() => commit()}
    />
  );
}
