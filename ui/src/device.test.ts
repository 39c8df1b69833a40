import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { getDeviceId, registerDevice } from "./device";
import { installFakeShell, type FakeShell } from "./shell/fake";

let shell: FakeShell;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

beforeEach(() => {
  localStorage.clear();
  shell = installFakeShell();
});
afterEach(() => {
  shell.uninstall();
  vi.restoreAllMocks();
});

it("reuses a stored identifier unchanged", () => {
  localStorage.setItem("quorvelai.device_id", "kept-as-is");
  expect(getDeviceId()).toBe("kept-as-is");
  expect(localStorage.getItem("quorvelai.device_id")).toBe("kept-as-is");
});

it.each([
  ["absent", null],
  ["empty", ""],
])("replaces an %s identifier with a new one, stored before the request", async (_n, stored) => {
  if (stored !== null) localStorage.setItem("quorvelai.device_id", stored);
  let storedAtRequest: string | null = null;
  shell.handle("backend_register", () => {
    storedAtRequest = localStorage.getItem("quorvelai.device_id");
    return null;
  });
  await registerDevice();
  const id = localStorage.getItem("quorvelai.device_id")!;
  expect(id).toMatch(UUID_V4);
  expect(storedAtRequest).toBe(id);
  expect(shell.callsTo("backend_register")[0]!.args).toEqual({ deviceId: id });
  expect(getDeviceId()).toBe(id);
});

it("a rejected registration warns, answers null and is not retried", async () => {
  const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  shell.fail("backend_register", "backend: connection refused");
  await expect(registerDevice()).resolves.toBeNull();
  expect(warn).toHaveBeenCalledWith(
    "[backend] register failed (is the backend running?):",
    "backend: connection refused",
  );
  expect(shell.callsTo("backend_register")).toHaveLength(1);
});
