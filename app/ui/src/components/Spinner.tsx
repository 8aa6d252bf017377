export function Spinner({ small }: { small?: boolean }) {
  return <span className={small ? "spinner spinner-small" : "spinner"} role="progressbar" aria-label="Loading" />;
}

export function CenteredSpinner() {
  return (
    <div className="centered">
      <Spinner />
    </div>
  );
}
