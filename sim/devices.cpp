// The simulated devices: each one's bootloader with its flash, identity, listen
// window, command handling and device times, and the bridge to a downstream device.
//
// A device handles the frames it has read one after another: each job waits for
// the command's device time, then acts and sends its reply at the line's rate.
// The commands are one table: letter, device time, handler. Every reset
// (power-on, break, a bridge that resets the device behind it) and every unplug
// bumps the device's generation, so that the jobs, replies and window of the time
// before it come to nothing; their events stay queued, and saved copies leave
// them out.
#include <deque>
#include <memory>

#include "sim/device_frames.h"
#include "sim/world.h"

namespace sim {

namespace {

constexpr uint32_t BlockBytes = 160;
constexpr uint32_t BlockFrameData = 3 + BlockBytes;
constexpr uint8_t ReasonState = 1, ReasonModel = 2, ReasonAddress = 3;

struct Refusal {
    uint8_t command;
    uint8_t tag_digit;
    uint8_t reason;
    int times;  // < 0: for good
};

struct SimDevice {
    DeviceConfig config;
    DeviceView view;
    RequestReader reader;
    uint64_t generation = 0;
    int upstream = -1;    // the device whose bridge this one is behind
    int downstream = -1;  // the device behind this one
    std::deque<Bytes> jobs;  // frames read and not handled yet; empty: a probe
    bool busy = false;
    uint64_t tx_free_ns = 0;    // its transmitter towards the program
    uint64_t down_free_ns = 0;  // its transmitter towards the downstream device
    uint32_t verified_crc = 0;
    Bytes last_frame;
    Bytes activated_by;  // the 'A' frame that ended the last session, for its repeat
    std::vector<Refusal> refusals;
    std::vector<ReceivedFrame> frames;
    bool unplug_after_activation = false;
    uint32_t unplug_delay_ms = 0;
    int next_after_removal = -1;
    uint32_t next_delay_ms = 0;
};

std::vector<std::unique_ptr<SimDevice>> Devices;
int DirectDevice = -1;  // the device on the line, -1 when none

SimDevice* Find(int id) {
    return id >= 0 && size_t(id) < Devices.size() ? Devices[size_t(id)].get() : nullptr;
}

// Device id as it was when generation g began; null once it was reset or
// unplugged since.
SimDevice* SameSince(int id, uint64_t g) {
    SimDevice* d = Find(id);
    return d && d->generation == g ? d : nullptr;
}

// Runs action(device) at at_ns, unless device id was reset or unplugged by then;
// window: the action ends the listen window (and does nothing once it has ended).
template <typename Action>
void ScheduleForDevice(int id, uint64_t at_ns, Action action, bool window = false) {
    const uint64_t g = Find(id)->generation;
    Schedule(
        at_ns,
        [id, g, action] {
            if (SimDevice* d = SameSince(id, g)) action(*d);
        },
        EventOwner{id, g, window});
}

// Sends bytes at the line's rate from one of device id's transmitters (free_ns:
// when it is free); out(device, byte) runs as each byte's stop bit ends, unless
// the device was reset or unplugged by then.
template <typename Out>
void SendFromDevice(int id, uint64_t& free_ns, const uint8_t* bytes, size_t count, Out out) {
    const uint64_t g = Find(id)->generation;
    SendAtLineRate(
        free_ns, bytes, count,
        [id, g, out](uint8_t value) {
            if (SimDevice* d = SameSince(id, g)) out(*d, value);
        },
        EventOwner{id, g, false});
}

uint32_t Field(const Bytes& frame, uint32_t offset, int size) {
    // Data beyond the frame's L reads as zeros, as in the device's zeroed buffer.
    const uint32_t length = frame[3] | (uint32_t(frame[4]) << 8);
    uint32_t value = 0;
    for (int i = 0; i < size; ++i) {
        const uint32_t at = offset + uint32_t(i);
        if (at < length) value |= uint32_t(frame[5 + at]) << (8 * i);
    }
    return value;
}

void SyncDrops(SimDevice& d) {
    d.view.stats.dropped_crc = d.reader.drops.crc;
    d.view.stats.dropped_stall = d.reader.drops.stall;
    d.view.stats.dropped_length = d.reader.drops.length;
}

void ResetBootloader(int id, bool start_window);
void StartNextJob(int id);

void DeviceByteOut(int id, uint8_t value) {
    SimDevice* d = Find(id);
    if (!d) return;
    if (d->upstream < 0) {
        if (DirectDevice == id) LineByteToProgram(value);
        return;
    }
    // Behind a bridge: the device in front passes the byte on from its own
    // transmitter, one character time later.
    const int up_id = d->upstream;
    SimDevice* up = Find(up_id);
    if (!up || !up->view.bridging || up->view.state == BootState::Off) return;
    SendFromDevice(up_id, up->tx_free_ns, &value, 1, [up_id](SimDevice&, uint8_t v) { DeviceByteOut(up_id, v); });
}

void Send(int id, const Bytes& bytes) {
    SimDevice& d = *Find(id);
    if (d.config.silent) return;
    SendFromDevice(id, d.tx_free_ns, bytes.data(), bytes.size(), [id](SimDevice&, uint8_t v) { DeviceByteOut(id, v); });
}

void Reply(int id, uint8_t match, const Bytes& payload) { Send(id, MakeReply(match, payload)); }

void Refuse(int id, uint8_t match, uint8_t reason) { Reply(id, match, {'R', '9', reason}); }

Bytes IdentityPayload(const Identity& identity) {
    Bytes p = {'R', '1'};
    const std::pair<uint8_t, uint16_t> fields[] = {{'H', identity.hw_id},
                                                   {'B', identity.b_code},
                                                   {'S', identity.s_version},
                                                   {'a', identity.num_a},
                                                   {'b', identity.num_b}};
    for (const auto& field : fields) {
        p.push_back(field.first);
        p.push_back(uint8_t(field.second & 0xFF));
        p.push_back(uint8_t(field.second >> 8));
    }
    return p;
}

// Whether the device has a powered device behind it: only then does it answer the
// bridge request, and only then has its bridge anyone to pass bytes to.
bool OffersBridge(const SimDevice& d) {
    const SimDevice* down = Find(d.downstream);
    return down && down->view.state != BootState::Off;
}

void EnterBridgeMode(int id) {
    SimDevice& d = *Find(id);
    d.view.bridging = true;
    if (OffersBridge(d)) ResetBootloader(d.downstream, true);
}

// --- The commands: one handler each, run at the end of the command's device time.

void Identify(int id, SimDevice& d, const Bytes& frame) { Reply(id, frame[1], IdentityPayload(d.view.identity)); }

void OfferBridge(int id, SimDevice& d, const Bytes& frame) {
    if (!OffersBridge(d)) return;  // no bridge to offer
    Reply(id, frame[1], {'R', '2'});
    // The bridge opens once the reply is out.
    ScheduleForDevice(id, d.tx_free_ns, [id](SimDevice&) { EnterBridgeMode(id); });
}

void StartSession(int id, SimDevice& d, const Bytes& frame) {
    DeviceView& v = d.view;
    if (Field(frame, 0, 2) != v.identity.hw_id || Field(frame, 2, 2) != v.identity.b_code) {
        Refuse(id, frame[1], ReasonModel);
        return;
    }
    v.session = Session::Started;
    d.activated_by.clear();
    Reply(id, frame[1], {'R', '8'});
}

void Erase(int id, SimDevice& d, const Bytes& frame) {
    DeviceView& v = d.view;
    if (v.session == Session::None) {
        Refuse(id, frame[1], ReasonState);
        return;
    }
    const uint32_t start = Field(frame, 0, 3), size = Field(frame, 3, 3);
    if (start + size > ApplicationSize) {
        Refuse(id, frame[1], ReasonAddress);
        return;
    }
    // The bootloader always erases its whole application area.
    v.flash.assign(ApplicationSize, 0xFF);
    v.application_valid = false;
    v.session = Session::Erased;
    Reply(id, frame[1], {'R', '5'});
}

// 'W' and 'V': a block written; 'V' then computes the application's CRC-32.
void WriteBlock(int id, SimDevice& d, const Bytes& frame) {
    DeviceView& v = d.view;
    if (v.session != Session::Erased && v.session != Session::Verified) {
        Refuse(id, frame[1], ReasonState);
        return;
    }
    const uint32_t length = frame[3] | (uint32_t(frame[4]) << 8);
    const uint32_t address = Field(frame, 0, 3);
    if (address % BlockBytes != 0 || address + BlockBytes > ApplicationSize || length < BlockFrameData) {
        Refuse(id, frame[1], ReasonAddress);
        return;
    }
    // Programming can only clear bits.
    for (uint32_t i = 0; i < BlockBytes; ++i) v.flash[address + i] &= frame[5 + 3 + i];
    if (frame[2] == 'V') {
        d.verified_crc = Crc32(v.flash.data(), v.flash.size());
        v.session = Session::Verified;
    } else {
        v.session = Session::Erased;
    }
    Reply(id, frame[1], {'R', '8'});
}

void Activate(int id, SimDevice& d, const Bytes& frame) {
    DeviceView& v = d.view;
    // A repeated closing frame (its R6 was lost) is carried out again.
    const bool repeat = v.session == Session::None && !d.activated_by.empty() && frame == d.activated_by;
    if (v.session != Session::Verified && !repeat) {
        Refuse(id, frame[1], ReasonState);
        return;
    }
    if (Field(frame, 2, 4) != d.verified_crc) {
        Reply(id, frame[1], {'R', '7'});
        return;
    }
    v.identity.s_version = uint16_t(Field(frame, 0, 2));
    v.application_valid = true;
    v.session = Session::None;
    d.activated_by = frame;
    ++v.stats.activations;
    Reply(id, frame[1], {'R', '6'});
    if (d.unplug_after_activation)
        Schedule(NowNs() + uint64_t(d.unplug_delay_ms) * NsPerMs, [id] { DisconnectDevice(id); });
}

struct Command {
    char letter;
    uint32_t device_time_ms;  // from the frame's last byte to the start of the reply
    void (*handle)(int id, SimDevice& d, const Bytes& frame);
};

// The device protocol's commands with their device times.
constexpr Command Commands[] = {
    {'I', 2, Identify},
    {'B', 2, OfferBridge},
    {'S', 5, StartSession},
    {'E', 400, Erase},
    {'W', 6, WriteBlock},
    {'V', 1500, WriteBlock},
    {'A', 30, Activate},
};
// Any other command is refused (R9, state) after this long.
constexpr uint32_t OtherCommandTimeMs = 2;

const Command* FindCommand(uint8_t letter) {
    for (const Command& command : Commands) {
        if (uint8_t(command.letter) == letter) return &command;
    }
    return nullptr;
}

// Handles one frame read by the bootloader, at the end of its device time.
void CarryOut(int id, const Bytes& frame) {
    SimDevice& d = *Find(id);
    const uint8_t match = frame[1], command = frame[2];

    for (Refusal& r : d.refusals) {
        if (r.command != command || r.times == 0) continue;
        if (r.times > 0) --r.times;
        if (r.tag_digit == 0) return;  // the reply is withheld
        const uint8_t digit = r.tag_digit <= 9 ? uint8_t('0' + r.tag_digit) : r.tag_digit;
        Bytes payload = {'R', digit};
        if (digit == '9') payload.push_back(r.reason);
        Reply(id, match, payload);
        return;
    }

    if (const Command* known = FindCommand(command)) {
        known->handle(id, d, frame);
    } else {
        Refuse(id, match, ReasonState);
    }
}

void StartNextJob(int id) {
    SimDevice& d = *Find(id);
    if (d.busy || d.jobs.empty()) return;
    Bytes job = std::move(d.jobs.front());
    d.jobs.pop_front();
    d.busy = true;
    // A probe is answered right after its last byte; a frame after its device time.
    const uint64_t delay = job.empty() ? 0 : uint64_t(DeviceTimeMs(char(job[2]))) * NsPerMs;
    ScheduleForDevice(id, NowNs() + delay, [id, job](SimDevice& dev) {
        dev.busy = false;
        if (job.empty())
            Send(id, Bytes(DeviceShortAnswer, DeviceShortAnswer + 2));
        else
            CarryOut(id, job);
        StartNextJob(id);
    });
}

void Hold(SimDevice& d) {
    if (d.view.state == BootState::Listening) d.view.state = BootState::Held;
}

void DeviceReceive(int id, uint8_t value) {
    SimDevice* d = Find(id);
    if (!d || d->view.state == BootState::Off) return;
    if (d->view.bridging) {
        // Pass the byte on to the device behind, one character time later.
        if (!OffersBridge(*d)) return;
        const int down_id = d->downstream;
        SendFromDevice(id, d->down_free_ns, &value, 1, [down_id](SimDevice& dev, uint8_t v) {
            if (dev.downstream == down_id) DeviceReceive(down_id, v);
        });
        return;
    }
    if (d->view.state == BootState::Application) return;

    Bytes frame;
    const ReadResult result = FeedRequestByte(d->reader, value, NowNs() / NsPerUs, frame);
    SyncDrops(*d);
    if (result == ReadResult::None) return;
    Hold(*d);
    if (result == ReadResult::Probe) {
        ++d->view.stats.probes;
        d->jobs.emplace_back();
    } else {
        DeviceStats& stats = d->view.stats;
        ++stats.frames;
        ++stats.by_command[frame[2]];
        if (frame == d->last_frame) {
            ++stats.repeats;
            if (frame[2] == 'B' && !OffersBridge(*d)) ++stats.bridge_repeats;
        }
        d->last_frame = frame;
        if (MayRecord(d->frames.size())) d->frames.push_back(ReceivedFrame{NowNs() / NsPerUs, frame});
        d->jobs.push_back(std::move(frame));
    }
    StartNextJob(id);
}

// Back to a listening bootloader: a power-on, a break, or the bridge in front of
// it opening. The session ends; the flash keeps what was written.
void ResetBootloader(int id, bool start_window) {
    SimDevice& d = *Find(id);
    ++d.generation;
    d.view.state = BootState::Listening;
    d.view.session = Session::None;
    d.view.bridging = false;
    d.activated_by.clear();
    d.jobs.clear();
    d.busy = false;
    d.tx_free_ns = d.down_free_ns = NowNs();
    ResetReader(d.reader);
    if (!start_window) return;
    ScheduleForDevice(
        id, NowNs() + uint64_t(d.config.listen_window_ms) * NsPerMs,
        [](SimDevice& dev) {
            if (dev.view.state != BootState::Listening) return;
            // Nothing came within the window: a valid application starts and the
            // device falls silent; without one the bootloader stays for good.
            dev.view.state = dev.view.application_valid ? BootState::Application : BootState::Held;
        },
        true);
}

void PowerOn(int id) { ResetBootloader(id, true); }

}  // namespace

uint32_t DeviceTimeMs(char command) {
    const Command* known = FindCommand(uint8_t(command));
    return known ? known->device_time_ms : OtherCommandTimeMs;
}

void ResetDevices() {
    Devices.clear();
    DirectDevice = -1;
}

void DevicesReceiveFromLine(uint8_t value) {
    if (DirectDevice >= 0) DeviceReceive(DirectDevice, value);
}

void DevicesBreak(bool on) {
    // The device sits in reset while the break lasts; its listen window starts
    // when the line comes back. The device behind a bridge never sees the break.
    if (DirectDevice < 0 || Find(DirectDevice)->view.state == BootState::Off) return;
    ResetBootloader(DirectDevice, !on);
}

int AddDevice(const DeviceConfig& config) {
    auto d = std::make_unique<SimDevice>();
    d->config = config;
    d->view.identity = config.identity;
    d->view.flash = config.flash;
    d->view.flash.resize(ApplicationSize, 0xFF);
    d->view.application_valid = config.application_valid;
    d->view.state = BootState::Off;
    d->view.session = Session::None;
    d->view.bridging = false;
    Devices.push_back(std::move(d));
    return int(Devices.size() - 1);
}

int AddModelDevice(uint16_t hw_id, uint16_t s_version, uint16_t b_code) {
    DeviceConfig config;
    config.identity = Identity{hw_id, b_code, s_version, 0x0010, 0x0020};
    config.flash = ModelApplication(hw_id, s_version);
    config.application_valid = true;
    return AddDevice(config);
}

// Takes device id off wherever it is connected; with the operator's rules, the
// next device follows as PlugAfterRemoval asked.
static void Detach(int id, bool operator_rules) {
    SimDevice* d = Find(id);
    if (!d || d->view.state == BootState::Off) return;
    ++d->generation;
    d->view.state = BootState::Off;
    d->view.session = Session::None;
    d->view.bridging = false;
    d->jobs.clear();
    d->busy = false;
    ResetReader(d->reader);
    const int upstream = d->upstream;
    if (DirectDevice == id) DirectDevice = -1;
    if (SimDevice* up = Find(upstream)) up->downstream = -1;
    d->upstream = -1;
    if (operator_rules && d->next_after_removal >= 0) {
        // The operator plugs the next device where this one was.
        const int next = d->next_after_removal;
        Schedule(NowNs() + uint64_t(d->next_delay_ms) * NsPerMs, [upstream, next] {
            if (upstream >= 0)
                ConnectBehind(upstream, next);
            else
                ConnectDevice(next);
        });
    }
}

// Connecting a device where another one is takes the other one off first, and a
// device that is connected elsewhere moves (both without the operator's rules).
void ConnectDevice(int id) {
    if (!Find(id)) return;
    if (DirectDevice >= 0 && DirectDevice != id) Detach(DirectDevice, false);
    Detach(id, false);
    DirectDevice = id;
    Find(id)->upstream = -1;
    PowerOn(id);
}

void ConnectBehind(int upstream, int id) {
    SimDevice* up = Find(upstream);
    if (!up || !Find(id) || upstream == id) return;
    if (up->downstream >= 0 && up->downstream != id) Detach(up->downstream, false);
    Detach(id, false);
    up->downstream = id;
    Find(id)->upstream = upstream;
    PowerOn(id);
}

void DisconnectDevice(int id) { Detach(id, true); }

const DeviceView& Device(int id) {
    CatchUp();
    SimDevice& d = *Find(id);
    ExpireStalledFrame(d.reader, NowNs() / NsPerUs);
    SyncDrops(d);
    return d.view;
}

const DeviceView& DeviceAsPlayed(int id) { return Find(id)->view; }

const std::vector<ReceivedFrame>& DeviceFrames(int id) {
    CatchUp();
    return Find(id)->frames;
}

void RefuseCommand(int id, uint8_t command, uint8_t tag_digit, uint8_t reason, int times) {
    if (SimDevice* d = Find(id)) d->refusals.push_back(Refusal{command, tag_digit, reason, times});
}

void UnplugAfterActivation(int id, uint32_t delay_ms) {
    if (SimDevice* d = Find(id)) {
        d->unplug_after_activation = true;
        d->unplug_delay_ms = delay_ms;
    }
}

void PlugAfterRemoval(int id, int next, uint32_t delay_ms) {
    if (SimDevice* d = Find(id)) {
        d->next_after_removal = next;
        d->next_delay_ms = delay_ms;
    }
}

DeviceEvent DeviceEventNow(const EventOwner& owner) {
    const SimDevice* d = SameSince(owner.device, owner.generation);
    if (!d) return DeviceEvent::Nothing;
    if (owner.window) return d->view.state == BootState::Listening ? DeviceEvent::Window : DeviceEvent::Nothing;
    return DeviceEvent::Work;
}

bool FlashIsDead(int id) {
    const SimDevice* d = Find(id);
    return d && !d->view.application_valid &&
           (d->view.session == Session::None || d->view.session == Session::Started);
}

bool OverwriteDeadFlash(int id, const Bytes& flash) {
    if (!FlashIsDead(id)) return false;
    Find(id)->view.flash = flash;
    Find(id)->view.flash.resize(ApplicationSize, 0xFF);
    return true;
}

// An unpowered device is its identity, flash, links and scripts: what power-on
// resets (session, reader, jobs, bridge, transmitters, the last activation) is
// then nothing the rest of a run can read. A powered one adds its bootloader's
// state, and only while it is idle: a job, a partial request or a reply under
// way are not in the copy. A dead flash (FlashIsDead) is left out when asked.
bool AppendDevicesState(Bytes& out, FlashCopy flash) {
    AppendValue(out, DirectDevice);
    AppendValue(out, uint64_t(Devices.size()));
    const uint64_t now = NowNs();
    for (size_t id = 0; id < Devices.size(); ++id) {
        const SimDevice& d = *Devices[id];
        AppendValue(out, d.config.listen_window_ms);
        AppendValue(out, d.config.silent);
        const Identity& i = d.view.identity;
        for (uint16_t word : {i.hw_id, i.b_code, i.s_version, i.num_a, i.num_b}) AppendValue(out, word);
        const bool dead = flash == FlashCopy::LiveOnly && FlashIsDead(int(id));
        AppendValue(out, dead);
        if (!dead) out.insert(out.end(), d.view.flash.begin(), d.view.flash.end());
        AppendValue(out, d.view.application_valid);
        AppendValue(out, d.upstream);
        AppendValue(out, d.downstream);
        AppendValue(out, uint64_t(d.refusals.size()));
        for (const Refusal& r : d.refusals) {
            AppendValue(out, r.command);
            AppendValue(out, r.tag_digit);
            AppendValue(out, r.reason);
            AppendValue(out, r.times);
        }
        AppendValue(out, d.unplug_after_activation);
        AppendValue(out, d.unplug_delay_ms);
        AppendValue(out, d.next_after_removal);
        AppendValue(out, d.next_delay_ms);
        AppendValue(out, d.view.state);
        if (d.view.state == BootState::Off) continue;
        if (d.busy || !d.jobs.empty() || !d.reader.frame.empty()) return false;
        AppendValue(out, d.view.session);
        AppendValue(out, d.view.bridging);
        AppendValue(out, d.verified_crc);
        AppendValue(out, uint64_t(d.activated_by.size()));
        out.insert(out.end(), d.activated_by.begin(), d.activated_by.end());
        AppendValue(out, FromNow(d.tx_free_ns, now));
        AppendValue(out, FromNow(d.down_free_ns, now));
    }
    return true;
}

}  // namespace sim
