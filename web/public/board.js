// The board's facts, as boatd has them in src/board.h: the motors' pins, the
// drive window, the PWM scale, boatd's default name on the broker. A test
// compares this copy with the header, so that the two cannot drift apart.
var boatBoard = Object.freeze({
  kLeftPin1: 26,
  kLeftPin2: 24,
  kLeftPwmPin: 21,
  kRightPin1: 5,
  kRightPin2: 7,
  kRightPwmPin: 2,
  kStartupLowPin: 0,
  kTickMs: 1,
  kDriveWindowTicks: 200,
  kLevelScale: 9,
  kPwmRange: 1000,
  kPwmClockDivisor: 328,
  kQuietPeriodSeconds: 4,
  kDefaultTopic: "controlship/02",
  kDefaultClientId: "device/dovraship2",
  kStatusSubtopic: "/status",
  kAddressSubtopic: "/address",
  kPositionSubtopic: "/position",
  kProbePrefix: '{"boatd_probe":',
  kPilotSubtopic: "/pilot",
  kTrackSubtopic: "/track",
  kHeartbeatSubtopic: "/heartbeat",
  kRemoteSubtopic: "/remote",
});
