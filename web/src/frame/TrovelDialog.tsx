// The shared modal dialog and its footer. Events inside never reach the
// title bar (no window drag, no maximize on double click).
import Button from "@mui/material/Button";
import Dialog from "@mui/material/Dialog";
import Tooltip from "@mui/material/Tooltip";
import { X } from "lucide-react";
import { isValidElement, useId, type FormEvent, type ReactElement, type ReactNode, type SyntheticEvent } from "react";
import { useTheme } from "../theme/ThemeProvider";
import "./frame.css";

export interface TrovelDialogFooterProps {
  onCancel?: () => void;
  onSubmit?: () => void;
  cancelText?: string;
  submitText?: string;
  isLoading?: boolean;
  submitDisabled?: boolean;
  submitTitle?: string;
  submitColorScheme?: string;
  // Set by the dialog when its body is a form.
  formId?: string;
}

const schemes: Record<string, object> = {
  red: {
    background: "linear-gradient(to right, #E53E3E, #C53030)",
    boxShadow: "0 4px 12px rgba(229, 62, 62, 0.2)",
    "&:hover": { filter: "brightness(1.2)", boxShadow: "0 6px 16px rgba(229, 62, 62, 0.3)" },
  },
  blue: { "&:hover": { filter: "brightness(1.1)" } },
};
const defaultScheme = {
  background: "linear-gradient(to right, #1E90FF, #007BFF)",
  "&:hover": { filter: "brightness(1.1)" },
};

export function TrovelDialogFooter({
  onCancel,
  onSubmit,
  cancelText = "Cancel",
  submitText = "Save",
  isLoading = false,
  submitDisabled = false,
  submitTitle,
  submitColorScheme = "blue",
  formId,
}: TrovelDialogFooterProps) {
  // A red (destructive) submit is never reached by Enter: it acts on its click only.
  const viaForm = !!formId && submitColorScheme !== "red";
  const submit = (
    <span>
      <Button
        variant="contained"
        type={viaForm ? "submit" : "button"}
        form={viaForm ? formId : undefined}
        disabled={isLoading || submitDisabled}
        onClick={viaForm ? undefined : onSubmit}
        // The toolkit's own button takes the label colour that reads on
        // its fill; the gradients carry white.
        sx={{
          height: 33,
          ...(submitColorScheme === "blue" ? {} : { color: "#fff" }),
          ...(schemes[submitColorScheme] ?? defaultScheme),
        }}
      >
        {submitText}
      </Button>
    </span>
  );
  return (
    <div style={{ display: "flex", justifyContent: "flex-end", gap: 8 }}>
      <Button variant="text" disabled={isLoading} onClick={onCancel} sx={{ height: 33, background: "transparent" }}>
        {cancelText}
      </Button>
      {submitTitle ? (
        <Tooltip
          title={submitTitle}
          enterDelay={200}
          leaveDelay={100}
          slotProps={{ tooltip: { sx: { maxWidth: 280 } } }}
        >
          {submit}
        </Tooltip>
      ) : (
        submit
      )}
    </div>
  );
}

const widths = { xs: 320, sm: 384, md: 448, lg: 512, xl: 576, "2xl": 672, "3xl": 768, "4xl": 896 } as const;

export interface TrovelDialogProps {
  isOpen: boolean;
  onClose: () => void;
  title?: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  size?: keyof typeof widths;
  placement?: "center" | "top";
  isLoading?: boolean;
  closeOnOverlayClick?: boolean;
  scrollBehavior?: "inside" | "outside";
  zIndex?: number;
  onFormSubmit?: () => void;
  contentWidth?: number | string;
}

const stop = (e: SyntheticEvent) => e.stopPropagation();

export function TrovelDialog({
  isOpen,
  onClose,
  title,
  description,
  children,
  footer,
  size = "md",
  placement = "center",
  isLoading = false,
  closeOnOverlayClick = true,
  scrollBehavior = "inside",
  zIndex = 9999,
  onFormSubmit,
  contentWidth,
}: TrovelDialogProps) {
  const { theme } = useTheme();
  const formId = useId();
  const titleId = useId();
  const footerProps =
    isValidElement(footer) && footer.type === TrovelDialogFooter
      ? (footer as ReactElement<TrovelDialogFooterProps>).props
      : null;
  const isForm = !!footerProps?.onSubmit && !!footerProps?.onCancel;

  const requestClose = () => {
    if (closeOnOverlayClick && !isLoading) onClose();
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (isLoading || footerProps?.isLoading || footerProps?.submitDisabled) return;
    if (onFormSubmit) onFormSubmit();
    else if (footerProps?.submitColorScheme !== "red") footerProps?.onSubmit?.();
  };

  return (
    <Dialog
      open={isOpen}
      onClose={requestClose}
      scroll={scrollBehavior === "inside" ? "paper" : "body"}
      sx={{ zIndex, "& .MuiDialog-container": { alignItems: placement === "top" ? "flex-start" : "center" } }}
      data-no-drag=""
      aria-labelledby={title ? titleId : undefined}
      onMouseDown={stop}
      onPointerDown={stop}
      onDoubleClick={stop}
      slotProps={{
        backdrop: { sx: { backdropFilter: "blur(12px)" } },
        paper: {
          "aria-busy": isLoading || undefined,
          sx: {
            background: theme.dashboard.gradientCard,
            border: `1px solid ${theme.dashboard.border}`,
            borderRadius: "16px",
            boxShadow: "0 8px 32px rgba(0,0,0,0.4)",
            width: contentWidth ?? widths[size],
            maxWidth: "calc(100vw - 32px)",
            maxHeight: scrollBehavior === "inside" ? "85vh" : undefined,
            color: theme.text.primary,
          },
        },
      }}
    >
      <div style={{ display: "flex", flexWrap: "wrap", alignItems: "baseline", gap: 8, padding: "20px 48px 8px 24px" }}>
        <h2 id={titleId} style={{ margin: 0, fontSize: 24, fontWeight: 600 }}>
          {title}
        </h2>
        {description && (
          <div style={{ marginLeft: "auto", fontSize: 12, color: theme.text.muted, textAlign: "right" }}>
            {description}
          </div>
        )}
      </div>
      {!isLoading && (
        <button
          type="button"
          aria-label="Close"
          onClick={onClose}
          style={{
            position: "absolute",
            top: 16,
            right: 16,
            background: "none",
            border: 0,
            color: theme.text.muted,
            cursor: "pointer",
          }}
        >
          <X size={18} />
        </button>
      )}
      {isForm ? (
        <form id={formId} onSubmit={submit} noValidate className="trovel-dialog-body">
          {children}
        </form>
      ) : (
        <div className="trovel-dialog-body">{children}</div>
      )}
      {footer && (
        <div style={{ padding: "12px 24px 20px" }}>
          {footerProps ? <TrovelDialogFooter {...footerProps} formId={isForm ? formId : undefined} /> : footer}
        </div>
      )}
    </Dialog>
  );
}
