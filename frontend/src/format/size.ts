// Byte counts as the screens show them, on the 1,024 scale. Whole bytes are shown without a
// decimal ("512 B"); larger units with one decimal ("1.5 KB").
const UNITS = ['B', 'KB', 'MB', 'GB'] as const;

function format(bytes: number, largest: number): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < largest) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(value)} B` : `${value.toFixed(1)} ${UNITS[unit]}`;
}

// B, KB or MB: the print dialog, the synced files and the conflict dialog.
export function formatSize(bytes: number): string {
  return format(bytes, 2);
}

// B, KB, MB or GB: the scanner and the bulk upload.
export function formatFileSize(bytes: number): string {
  return format(bytes, 3);
}

// Megabytes with one decimal: the update download.
export function formatMegabytes(bytes: number): string {
  return (bytes / 1048576).toFixed(1);
}
