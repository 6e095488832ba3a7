// The window's three buttons at the right of the title bar.
import { useEffect, useState, type MouseEvent, type ReactNode } from "react";
import { desktopWindow } from "./desktop-window";

export interface WindowControlsProps {
  textColor?: string;
  btnHoverBg?: string;
  closeBtnHoverBg?: string;
}

function ControlButton(props: {
  label: string;
  onClick: () => void;
  hoverBg: string;
  hoverColor?: string;
  textColor?: string;
  children: ReactNode;
}) {
  const [hover, setHover] = useState(false);
  return (
    <button
      type="button"
      data-titlebar-btn=""
      aria-label={props.label}
      title={props.label}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onClick={(e: MouseEvent) => {
        e.stopPropagation();
        props.onClick();
      }}
      style={{
        width: 46,
        height: "100%",
        border: 0,
        padding: 0,
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        cursor: "default",
        background: hover ? props.hoverBg : "transparent",
        color: hover && props.hoverColor ? props.hoverColor : (props.textColor ?? "inherit"),
        transition: "background-color 0.15s",
      }}
    >
      {props.children}
    </button>
  );
}

export function WindowControls({
  textColor,
  btnHoverBg = "rgba(255, 255, 255, 0.08)",
  closeBtnHoverBg = "#e81123",
}: WindowControlsProps) {
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    let live = true;
    const win = desktopWindow();
    const read = () =>
      win
        .isMaximized()
        .then((m) => live && setMaximized(m))
        .catch((error: unknown) => console.error("[WindowControls] onResized failed", error));
    read();
    let unlisten = () => {};
    try {
      unlisten = win.onResized(read);
    } catch (error) {
      console.error("[WindowControls] failed to subscribe to onResized", error);
    }
    return () => {
      live = false;
      unlisten();
    };
  }, []);

  const toggle = () => {
    const win = desktopWindow();
    win
      .toggleMaximize()
      .then(() => win.isMaximized())
      .then(setMaximized)
      .catch(() => {});
  };

  return (
    <div data-no-drag="" style={{ display: "flex", minWidth: 138, height: "100%" }}>
      <ControlButton
        label="Minimize"
        hoverBg={btnHoverBg}
        textColor={textColor}
        onClick={() =>
          desktopWindow()
            .minimize()
            .catch(() => {})
        }
      >
        <span style={{ width: 10, height: 1, background: "currentColor" }} />
      </ControlButton>
      <ControlButton
        label={maximized ? "Restore" : "Maximize"}
        hoverBg={btnHoverBg}
        textColor={textColor}
        onClick={toggle}
      >
        {maximized ? (
          <svg width="10" height="10" viewBox="0 0 10 10" fill="none" stroke="currentColor" aria-hidden>
            <rect x="0.5" y="2.5" width="7" height="7" />
            <path d="M2.5 2.5V0.5H9.5V7.5H7.5" />
          </svg>
        ) : (
          <svg width="10" height="10" viewBox="0 0 10 10" fill="none" stroke="currentColor" aria-hidden>
            <rect x="0.5" y="0.5" width="9" height="9" />
          </svg>
        )}
      </ControlButton>
      <ControlButton
        label="Close"
        hoverBg={closeBtnHoverBg}
        hoverColor="#ffffff"
        textColor={textColor}
        onClick={() =>
          desktopWindow()
            .close()
            .catch(() => {})
        }
      >
        <svg width="10" height="10" viewBox="0 0 10 10" stroke="currentColor" aria-hidden>
          <path d="M0.5 0.5L9.5 9.5M9.5 0.5L0.5 9.5" />
        </svg>
      </ControlButton>
    </div>
  );
}
