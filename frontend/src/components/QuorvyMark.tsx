// The product's mark: a rounded tile with a stylised Q whose tail is a sync arrow.
export function QuorvyMark({ size = 56 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" role="img" aria-label="Quorvy">
      <defs>
        <linearGradient id="quorvy-mark-fill" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0%" stopColor="#006b52" />
          <stop offset="100%" stopColor="#008d6b" />
        </linearGradient>
      </defs>
      <rect x="2" y="2" width="60" height="60" rx="14" fill="url(#quorvy-mark-fill)" />
      <circle cx="30" cy="30" r="15" fill="none" stroke="#ffffff" strokeWidth="6" />
      <path d="M36 36 L48 48" stroke="#ffffff" strokeWidth="6" strokeLinecap="round" />
      <path d="M41 48 L48 48 L48 41" fill="none" stroke="#e6f7f2" strokeWidth="3" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}
