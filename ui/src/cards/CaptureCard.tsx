// The first card of the home view: starts and stops a session, picks the input
// device, shows the two level meters and explains what went wrong. The session's
// state, its start gates and its sequence are the page's session store
// (store/session.ts), so the card shows a running session when the home view
// comes back; the gates' dialogs, the meters and the device list are the card's
// own and start afresh at each mount.

import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { invoke } from "../shell/core";
import { openUrl } from "../shell/opener";
import { errorText } from "../store/transcript";
import { captureStatus, createStartFlow, useSessionStore, type SessionStatus } from "../store/session";
import { MEETING_TYPES } from "../nudges/context";
import { formatSampleRate } from "../format";
import type { DeviceInfo } from "../shell/commands";
import { Row } from "../components/Row";
import { Modal } from "../components/Modal";
import { useLevelMeters, type MeterDrawing } from "../hooks/useLevelMeters";
import { useStore, type Store } from "../store/store";

const STATUS_TEXT: Record<SessionStatus, string> = {
  idle: "Idle",
  starting: "Starting…",
  recording: "Recording",
  stopping: "Stopping…",
  partial: "Recording (partial)",
  stopped: "Capture stopped",
};

const STATUS_PILL: Record<SessionStatus, string> = {
  idle: "pill-status-idle",
  starting: "pill-status-paused",
  recording: "pill-status-recording",
  stopping: "pill-status-paused",
  partial: "pill-status-paused",
  stopped: "pill-status-paused",
};

/**
 * The picker's text for `device`: its description, with its exact name after it when another device of the list
 * has the same description, so that every entry can be told apart.
 */
export function deviceLabel(device: DeviceInfo, devices: readonly DeviceInfo[]): string {
  const shown = (d: DeviceInfo) => d.description || d.name;
  const shared = devices.some((d) => d !== device && shown(d) === shown(device));
  const label = shared && device.description ? `${device.description} (${device.name})` : shown(device);
  return device.is_default ? `${label} (default)` : label;
}

function preselect(devices: readonly DeviceInfo[]): string {
  return (devices.find((d) => d.is_default) ?? devices[0])?.id ?? "";
}

interface MeterRowProps {
  name: string;
  sampleRate: number | null;
  on: boolean;
  /** For assistive technology. */
  label: string;
  meter: Store<MeterDrawing>;
}

/** "Mic · 48.0 kHz · on" beside its bar; a new level redraws this row alone. */
function MeterRow({ name, sampleRate, on, label, meter }: MeterRowProps) {
  const { width, seconds, value } = useStore(meter);
  return (
    <Row
      block
      label={
        <>
          {name}
          {sampleRate !== null && ` · ${formatSampleRate(sampleRate)}`}
          {on && <span className="dim"> · on</span>}
        </>
      }
    >
      <div
        className="meter"
        role="meter"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={value}
      >
        <div className="meter-fill" style={{ width: `${width}%`, transitionDuration: `${seconds}s` }} />
      </div>
    </Row>
  );
}

interface SettingsLinkTarget {
  url: string;
  text: string;
}

const MIC_LINK: SettingsLinkTarget = {
  url: "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
  text: "Open Settings → Microphone",
};
const SCREEN_LINK: SettingsLinkTarget = {
  url: "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
  text: "Open Settings → Screen Recording",
};

function SourceError({ label, error, link }: { label: string; error: string; link: SettingsLinkTarget | null }) {
  return (
    <span>
      <b>{label}</b> {error}
      {link && (
        <>
          {" "}
          <a
            href={link.url}
            onClick={(e) => {
              e.preventDefault();
              // Not being able to open the settings is not worth a second message.
              openUrl(link.url).catch(() => {});
            }}
          >
            {link.text}
          </a>
        </>
      )}
    </span>
  );
}

export interface CaptureCardProps {
  onStarted?: () => void;
  /** This desktop cannot hide the window from screen shares (see ProtectionStatus). */
  protectionUnavailable?: boolean;
}

export function CaptureCard({ onStarted, protectionUnavailable = false }: CaptureCardProps) {
  const [devices, setDevices] = useState<DeviceInfo[]>([]);
  const [selectedId, setSelectedId] = useState("");
  const [session, store] = useSessionStore();
  const { sessionError, overlayError, phase } = session;
  const status = captureStatus(session);
  const micOn = session.mic.on;
  const systemOn = session.system.on;
  const micError = session.mic.error;
  const systemError = session.system.error;
  const { meters, rates, clear: clearMeters } = useLevelMeters(store);
  const [flow] = useState(() => createStartFlow(store));
  const { question, meetingType } = useSyncExternalStore(flow.subscribe, flow.getSnapshot);
  // An attempt waiting on a dialog ends with the card.
  useEffect(() => flow.dismiss, [flow]);

  // Read at mount, again when the picker is used, when a session has ended and before every Start: devices come and
  // go, and a sound server that was down at mount may be back. One read at a time. While a source is on, the picker
  // shows the device the session runs on; otherwise a choice that is still listed stays chosen. A failed read says
  // so under the picker and changes nothing else: only the core's events tell whether a source runs.
  const reading = useRef<Promise<DeviceInfo[] | null> | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const readDevices = useCallback((): Promise<DeviceInfo[] | null> => {
    reading.current ??= invoke("enumerate_audio_devices")
      .then(
        (list) => {
          setDevices(list);
          setListError(null);
          const running = store.getSnapshot();
          const inUse = running.mic.on || running.system.on ? running.deviceId : null;
          setSelectedId((chosen) => inUse ?? (list.some((d) => d.id === chosen) ? chosen : preselect(list)));
          return list;
        },
        (error: unknown) => {
          setListError(errorText(error));
          return null;
        },
      )
      .finally(() => {
        reading.current = null;
      });
    return reading.current;
  }, [store]);
  useEffect(() => {
    void readDevices();
  }, [readDevices]);
  const phaseBefore = useRef(phase);
  useEffect(() => {
    if (phase === "idle" && phaseBefore.current !== "idle") void readDevices();
    phaseBefore.current = phase;
  }, [readDevices, phase]);

  // The record times the silence from the microphone's start, so a return to the home view shows the warning at
  // once when it holds.
  const noInput = session.micSilent;

  /** The device a Start uses: the one the picker shows, from a list read now; null when there is none. */
  const freshChoice = async (): Promise<string | null> => {
    const list = await readDevices();
    if (list === null) return selectedId;
    const chosen = list.some((d) => d.id === selectedId) ? selectedId : preselect(list);
    setSelectedId(chosen);
    return list.length === 0 ? null : chosen;
  };

  const start = async () => {
    if (flow.attempting()) return;
    const deviceId = await freshChoice();
    if (deviceId === null) return;
    if (await flow.start(deviceId)) onStarted?.();
  };

  const restart = async () => {
    const deviceId = await freshChoice();
    if (deviceId === null) return;
    if (await store.restart(deviceId)) onStarted?.();
  };

  const stop = async () => {
    try {
      await store.end();
    } finally {
      clearMeters();
    }
  };

  const shortLabel = MEETING_TYPES.find((t) => t.value === meetingType)?.shortLabel ?? "";
  const busy = status === "starting" || status === "stopping";
  const micLink = micError !== null && micError.toLowerCase().includes("permission");
  const systemLink = systemError !== null && /screen|shareable|permission/.test(systemError.toLowerCase());

  return (
    <section className="card">
      <h2>Capture</h2>

      <Row label="Meeting type">
        {meetingType === null ? (
          "asked at first Start"
        ) : (
          <button type="button" data-tip="Change meeting type" onClick={flow.changeMeetingType}>
            {`${shortLabel} · change`}
          </button>
        )}
      </Row>

      <Row label="Status">
        <span className={`pill ${STATUS_PILL[status]}`}>{STATUS_TEXT[status]}</span>
      </Row>

      <Row label="Input device">
        <select
          className="device-select"
          aria-label="Input device"
          value={selectedId}
          disabled={micOn || systemOn || status === "starting"}
          onMouseDown={() => void readDevices()}
          onFocus={() => void readDevices()}
          onChange={(e) => setSelectedId(e.target.value)}
        >
          {devices.length === 0 ? (
            <option value="">(no devices)</option>
          ) : (
            devices.map((d) => (
              <option key={d.id} value={d.id}>
                {deviceLabel(d, devices)}
              </option>
            ))
          )}
        </select>
      </Row>

      <MeterRow name="Mic" sampleRate={rates.mic} on={micOn} label="Microphone level" meter={meters.mic} />
      <MeterRow
        name="Call audio"
        sampleRate={rates.system}
        on={systemOn}
        label="System audio level"
        meter={meters.system}
      />

      <div className="capture-controls">
        {status === "idle" ? (
          <button
            type="button"
            className="primary big"
            disabled={selectedId === "" || devices.length === 0}
            onClick={() => void start()}
          >
            Start session
          </button>
        ) : status === "stopped" ? (
          <>
            <button type="button" className="primary big" onClick={() => void restart()}>
              Restart capture
            </button>
            <button type="button" className="danger big" onClick={() => void stop()}>
              End session
            </button>
          </>
        ) : (
          <button type="button" className="danger big" disabled={busy} onClick={() => void stop()}>
            {status === "starting" ? "Starting…" : status === "stopping" ? "Stopping…" : "Stop session"}
          </button>
        )}
      </div>

      {(micError !== null || systemError !== null) && (
        <p className="error">
          {micError !== null && <SourceError label="Microphone:" error={micError} link={micLink ? MIC_LINK : null} />}
          {micError !== null && systemError !== null && <br />}
          {systemError !== null && (
            <SourceError label="Call audio:" error={systemError} link={systemLink ? SCREEN_LINK : null} />
          )}
        </p>
      )}
      {listError !== null && (
        <p className="error">
          <b>Input devices:</b> {listError}
        </p>
      )}
      {sessionError !== null && <p className="error">{sessionError}</p>}
      {overlayError !== null && (
        <p className="error">
          <b>⚠ Overlay hidden:</b> {overlayError}
        </p>
      )}
      {noInput && (
        <p className="error">
          <b>⚠ No microphone input.</b> You're recording but no sound is reaching the mic — check it isn't muted, the
          right input device is selected, and microphone permission is granted.
        </p>
      )}

      {question === "consent" && (
        <Modal onClose={flow.dismiss}>
          <h2>Before you record</h2>
          <p className="note">
            Quorvel listens to your microphone and the meeting's audio to generate live, private suggestions.{" "}
            {protectionUnavailable
              ? "This desktop cannot hide the overlay from screen shares and screenshots: whoever sees your shared " +
                "screen sees it too."
              : "The overlay is visible only to you and stays hidden from screen shares and screenshots."}
          </p>
          <p className="note">
            <b>Recording consent is your responsibility.</b> In many places, recording a conversation requires the
            consent of everyone taking part. You're responsible for the rules where you and the other participants are,
            and for getting consent when it's required.
          </p>
          <div className="capture-controls">
            <button type="button" className="primary" onClick={flow.acceptConsent}>
              I understand — I have the consent I need
            </button>
            <button type="button" onClick={flow.dismiss}>
              Cancel
            </button>
          </div>
        </Modal>
      )}

      {question === "meeting-type" && (
        <Modal onClose={flow.dismiss}>
          <h2>What kind of meeting is this?</h2>
          <p className="note">
            We tune the nudges based on the context. You can change it later (Clear session → re-pick).
          </p>
          <div className="modal-choices">
            {MEETING_TYPES.map((t) => (
              <button
                key={t.value}
                type="button"
                className="modal-choice"
                onClick={() => flow.pickMeetingType(t.value)}
              >
                <span className="modal-choice-label">{t.label}</span>
                <span className="modal-choice-sub">{t.subtitle}</span>
              </button>
            ))}
          </div>
        </Modal>
      )}
    </section>
  );
}
