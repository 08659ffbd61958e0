import { Component, Fragment, type ReactNode } from 'react';

interface Props {
  children: ReactNode;
}
interface State {
  error: Error | null;
  attempt: number;
}

/** Replaces a view that fails while drawing with a notice and a way to try again. */
export class ViewErrorGuard extends Component<Props, State> {
  state: State = { error: null, attempt: 0 };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown): void {
    console.error('View error:', error);
  }

  private retry = () => this.setState((s) => ({ error: null, attempt: s.attempt + 1 }));

  render() {
    const { error, attempt } = this.state;
    if (error) {
      return (
        <div className="placeholder guard">
          <div>This view hit an error.</div>
          <div className="guard-error">{error.message}</div>
          <button type="button" className="btn" onClick={this.retry}>
            Try again
          </button>
        </div>
      );
    }
    return <Fragment key={attempt}>{this.props.children}</Fragment>;
  }
}
