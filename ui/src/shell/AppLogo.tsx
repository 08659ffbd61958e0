import { useId } from 'react';

/** The program's mark: braces around a small tree on a dark rounded square. */
export function AppLogo({ size = 18 }: { size?: number }) {
  const gradient = `logo-${useId().replace(/:/g, '')}`;
  const ink = `url(#${gradient})`;
  return (
    <svg width={size} height={size} viewBox="0 0 1024 1024" aria-hidden="true" focusable="false">
      <defs>
        <linearGradient id={gradient} gradientUnits="userSpaceOnUse" x1="70" y1="70" x2="954" y2="954">
          <stop offset="0" stopColor="#4C8DFF" />
          <stop offset="1" stopColor="#C678DD" />
        </linearGradient>
      </defs>
      <rect x="70" y="70" width="884" height="884" rx="200" fill="#15181F" />
      <g fill="none" stroke={ink} strokeWidth="68" strokeLinecap="round" strokeLinejoin="round">
        <path d="M380 280C318 280 300 312 300 372V446C300 486 284 512 240 512C284 512 300 538 300 578V652C300 712 318 744 380 744" />
        <path d="M644 280C706 280 724 312 724 372V446C724 486 740 512 784 512C740 512 724 538 724 578V652C724 712 706 744 644 744" />
      </g>
      <g fill="none" stroke={ink} strokeWidth="26" strokeLinecap="round" strokeLinejoin="round">
        <path d="M512 440V540M440 540H584M440 540V596M584 540V596" />
      </g>
      <g fill={ink}>
        <circle cx="512" cy="400" r="44" />
        <circle cx="440" cy="632" r="36" />
        <circle cx="584" cy="632" r="36" />
      </g>
    </svg>
  );
}
