#include "platform/usb_host/usbip/imported_device.h"

#include <thread>

#include "platform/base/linux/interrupt.h"
#include "platform/last_error.h"
#include "platform/usb_host/usbip/urb_status.h"
#include "wire/usbip_codec.h"

namespace platform::usbip {
namespace {

// A server that leaves this many cancelled URBs unanswered is not going to answer them.
constexpr std::size_t MAX_ABANDONED = 64;
// How long a busy device is asked for again, and how often.
constexpr std::chrono::milliseconds BUSY_TIME_LIMIT{500};
constexpr std::chrono::milliseconds BUSY_RETRY_INTERVAL{20};
constexpr std::size_t DRAIN_CHUNK = 64 * 1024;
constexpr std::uint32_t MAX_TRANSFER_LENGTH = 0x7FFFFFFF;  // the wire's lengths are signed

constexpr std::uint8_t REQUEST_GET_DESCRIPTOR = 0x06;
constexpr std::uint8_t REQUEST_SET_CONFIGURATION = 0x09;
constexpr std::uint8_t REQUEST_TYPE_STANDARD_DEVICE_IN = 0x80;
constexpr std::uint8_t REQUEST_TYPE_STANDARD_DEVICE_OUT = 0x00;
constexpr std::uint16_t CONFIGURATION_VALUE = 1;

DWORD ErrorFromIo(IoResult result) {
    switch (result) {
        case IoResult::Ok:
            return ERROR_SUCCESS;
        case IoResult::TimedOutClean:
        case IoResult::TimedOutPartial:
            return ERROR_SEM_TIMEOUT;
        case IoResult::Interrupted:
            return ERROR_OPERATION_ABORTED;
        case IoResult::Closed:
            break;
    }
    return ERROR_DEVICE_NOT_CONNECTED;
}

DWORD ErrorFromImportStatus(std::uint32_t status) {
    switch (status) {
        case wire::usbip::ST_OK:
            return ERROR_SUCCESS;
        case wire::usbip::ST_NODEV:
            return ERROR_FILE_NOT_FOUND;
        case wire::usbip::ST_DEV_BUSY:
            return ERROR_BUSY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// A pipe's time limit; 0 is none. Over a network the limit counts silence, not the whole
// transfer: a slow link (a VPN, a WAN) may take longer than the limit for a large answer while
// its bytes keep coming, and a wedged device still ends the transfer once nothing has come for
// that long.
Deadline PipeDeadline(std::uint32_t timeoutMs) {
    return timeoutMs == 0 ? Deadline::Never()
                          : Deadline::AfterSilence(std::chrono::milliseconds(timeoutMs));
}

// OP_REQ_IMPORT and its answer: the OP header in the fixed order version, code, status, then
// the device record, whose busid must be the one asked for.
DWORD RequestImport(int fd, const std::string& busid, Deadline deadline, std::uint32_t* devid) {
    std::uint8_t request[wire::usbip::IMPORT_REQUEST_SIZE];
    wire::usbip::EncodeImportRequest(busid, request);
    if (DWORD error = ErrorFromIo(SendAll(fd, request, sizeof request, deadline))) return error;

    std::uint8_t reply[wire::usbip::IMPORT_REPLY_SIZE];
    if (DWORD error = ErrorFromIo(RecvExact(fd, reply, wire::usbip::OP_HEADER_SIZE, deadline)))
        return error;
    const wire::usbip::OpHeader header = wire::usbip::DecodeOpHeader(reply);
    if (header.version != wire::usbip::VERSION || header.code != wire::usbip::OP_REP_IMPORT)
        return ERROR_GEN_FAILURE;
    if (DWORD error = ErrorFromImportStatus(header.status)) return error;
    if (DWORD error = ErrorFromIo(RecvExact(fd, reply + wire::usbip::OP_HEADER_SIZE,
                                            wire::usbip::DEVICE_RECORD_SIZE, deadline)))
        return error;
    const wire::usbip::DeviceRecord record =
        wire::usbip::DecodeDeviceRecord(reply + wire::usbip::OP_HEADER_SIZE);
    if (record.busid != busid) return ERROR_GEN_FAILURE;
    *devid = wire::usbip::MakeDevid(record.busnum, record.devnum);
    return ERROR_SUCCESS;
}

}  // namespace

ImportedDevice::ImportedDevice(UniqueFd imported, std::uint32_t importedDevid)
    : connection(std::move(imported)), devid(importedDevid) {}

// A device whose last host has just gone (a run that was interrupted, a detach) is busy for a
// moment more, until the server has noticed: it is asked again, briefly, before it counts as
// taken.
DWORD ImportedDevice::Import(const ServerAddress& server, const std::string& busid,
                             std::unique_ptr<UsbHostDevice>* device) {
    const Deadline deadline = Deadline::In(IMPORT_TIME_LIMIT);
    const Deadline busyDeadline = Deadline::In(BUSY_TIME_LIMIT);
    for (;;) {
        UniqueFd connection;
        // The server went away since it was listed: the device is no longer attached.
        if (Connect(server, deadline, &connection) != 0) return ERROR_FILE_NOT_FOUND;
        const DWORD error = ImportOver(std::move(connection), busid, deadline, device);
        if (error != ERROR_BUSY || busyDeadline.Passed() || InterruptSignal() != 0) return error;
        std::this_thread::sleep_for(BUSY_RETRY_INTERVAL);
    }
}

DWORD ImportedDevice::ImportOver(UniqueFd connection, const std::string& busid, Deadline deadline,
                                 std::unique_ptr<UsbHostDevice>* device) {
    std::uint32_t devid = 0;
    if (DWORD error = RequestImport(connection.Get(), busid, deadline, &devid)) return error;

    std::unique_ptr<ImportedDevice> imported(new ImportedDevice(std::move(connection), devid));
    Transfer configure;
    configure.setup = wire::usbip::EncodeSetup(wire::usbip::SetupPacket{
        REQUEST_TYPE_STANDARD_DEVICE_OUT, REQUEST_SET_CONFIGURATION, CONFIGURATION_VALUE, 0, 0});
    configure.deadline = Deadline::In(CONTROL_TIME_LIMIT);
    std::uint32_t actual = 0;
    {
        std::lock_guard<std::mutex> guard(imported->lock);
        if (DWORD error = imported->Submit(configure, &actual)) return error;
    }
    *device = std::move(imported);
    return ERROR_SUCCESS;
}

DWORD ImportedDevice::GetDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t languageId,
                                    std::uint8_t* buffer, std::uint32_t length,
                                    std::uint32_t* transferred) {
    if (transferred) *transferred = 0;
    if (!buffer && length > 0) return ERROR_INVALID_PARAMETER;
    // wLength is 16 bits; a larger buffer simply has room to spare.
    const auto wLength = static_cast<std::uint16_t>(length < 0xFFFF ? length : 0xFFFF);
    Transfer transfer;
    transfer.in = true;
    transfer.setup = wire::usbip::EncodeSetup(wire::usbip::SetupPacket{
        REQUEST_TYPE_STANDARD_DEVICE_IN, REQUEST_GET_DESCRIPTOR,
        static_cast<std::uint16_t>((type << 8) | index), languageId, wLength});
    transfer.inData = buffer;
    transfer.length = wLength;
    transfer.deadline = Deadline::In(CONTROL_TIME_LIMIT);
    std::uint32_t actual = 0;
    std::lock_guard<std::mutex> guard(lock);
    DWORD error = Submit(transfer, &actual);
    if (transferred) *transferred = actual;
    return error;
}

DWORD ImportedDevice::BulkOut(std::uint8_t endpoint, const std::uint8_t* buffer,
                              std::uint32_t length, std::uint32_t timeoutMs,
                              std::uint32_t* transferred) {
    Transfer transfer;
    transfer.outData = buffer;
    return Bulk(endpoint, transfer, length, timeoutMs, transferred);
}

DWORD ImportedDevice::BulkIn(std::uint8_t endpoint, std::uint8_t* buffer, std::uint32_t length,
                             std::uint32_t timeoutMs, std::uint32_t* transferred) {
    Transfer transfer;
    transfer.in = true;
    transfer.inData = buffer;
    return Bulk(endpoint, transfer, length, timeoutMs, transferred);
}

// `transfer` names the direction and the caller's buffer; the rest is the same both ways.
DWORD ImportedDevice::Bulk(std::uint8_t endpoint, Transfer transfer, std::uint32_t length,
                           std::uint32_t timeoutMs, std::uint32_t* transferred) {
    if (transferred) *transferred = 0;
    const bool hasBuffer = transfer.in ? transfer.inData != nullptr : transfer.outData != nullptr;
    if (!IsDataEndpoint(endpoint, transfer.in) || length > MAX_TRANSFER_LENGTH ||
        (!hasBuffer && length > 0))
        return ERROR_INVALID_PARAMETER;
    transfer.endpointNumber = endpoint & 0x0F;
    transfer.length = length;
    transfer.deadline = PipeDeadline(timeoutMs);
    std::uint32_t actual = 0;
    std::lock_guard<std::mutex> guard(lock);
    DWORD error = Submit(transfer, &actual);
    if (transferred) *transferred = actual;
    return error;
}

// CMD_SUBMIT out, then answers in until this URB's RET_SUBMIT; late answers to abandoned URBs
// are taken off the stream on the way. An IN payload goes straight into the caller's buffer.
DWORD ImportedDevice::Submit(const Transfer& transfer, std::uint32_t* actual) {
    *actual = 0;
    if (!connection.Valid()) return ERROR_DEVICE_NOT_CONNECTED;
    const std::uint32_t seqnum = NextSeqnum();
    // Every step of the exchange counts against one limit (on silence, it moves on as bytes go).
    Deadline deadline = transfer.deadline;
    if (DWORD error = SendSubmit(seqnum, transfer, &deadline)) return error;

    for (;;) {
        std::uint8_t header[wire::usbip::URB_HEADER_SIZE];
        const IoResult got = RecvExact(connection.Get(), header, sizeof header, &deadline);
        switch (got) {
            case IoResult::Ok:
                break;
            case IoResult::TimedOutClean:
                return Unlink(seqnum, transfer);
            case IoResult::TimedOutPartial:
                return Fail(ERROR_SEM_TIMEOUT);
            case IoResult::Interrupted:
            case IoResult::Closed:
                return Fail(ErrorFromIo(got));
        }
        const wire::usbip::UrbBasic basic = wire::usbip::DecodeUrbBasic(header);
        if (basic.command != wire::usbip::RET_SUBMIT || basic.seqnum != seqnum) {
            DWORD error = ERROR_SUCCESS;
            if (!TakeAbandoned(basic.command, header, deadline, &error))
                return Fail(ERROR_GEN_FAILURE);
            if (error != ERROR_SUCCESS) return error;
            continue;
        }
        const wire::usbip::RetSubmit reply = wire::usbip::DecodeRetSubmit(header);
        if (reply.actualLength < 0 ||
            static_cast<std::uint32_t>(reply.actualLength) > transfer.length)
            return Fail(ERROR_GEN_FAILURE);
        const auto length = static_cast<std::uint32_t>(reply.actualLength);
        if (transfer.in && length > 0) {
            IoResult received = RecvExact(connection.Get(), transfer.inData, length, &deadline);
            if (received != IoResult::Ok) return Fail(ErrorFromIo(received));
        }
        *actual = length;
        return WinErrorFromUrbStatus(reply.status);
    }
}

DWORD ImportedDevice::SendSubmit(std::uint32_t seqnum, const Transfer& transfer,
                                 Deadline* deadline) {
    wire::usbip::CmdSubmit command;
    command.basic = wire::usbip::UrbBasic{wire::usbip::CMD_SUBMIT, seqnum, devid,
                                          transfer.in ? wire::usbip::DIR_IN : wire::usbip::DIR_OUT,
                                          transfer.endpointNumber};
    command.transferFlags = transfer.in ? wire::usbip::URB_DIR_IN : 0;
    command.transferBufferLength = static_cast<std::int32_t>(transfer.length);
    command.setup = transfer.setup;
    std::uint8_t header[wire::usbip::URB_HEADER_SIZE];
    wire::usbip::EncodeCmdSubmit(command, header);

    iovec vectors[2] = {{header, sizeof header}, {nullptr, 0}};
    if (!transfer.in && transfer.length > 0)
        vectors[1] = {const_cast<std::uint8_t*>(transfer.outData), transfer.length};
    const IoResult sent = SendAll(connection.Get(), vectors, 2, deadline);
    switch (sent) {
        case IoResult::Ok:
            return ERROR_SUCCESS;
        case IoResult::TimedOutClean:
            return ERROR_SEM_TIMEOUT;  // nothing went out, so nothing needs cancelling
        case IoResult::TimedOutPartial:
            return Fail(ERROR_SEM_TIMEOUT);
        case IoResult::Interrupted:
        case IoResult::Closed:
            break;
    }
    return Fail(ErrorFromIo(sent));
}

// The time limit passed before any answer: CMD_UNLINK goes out at once, and its RET_UNLINK is
// awaited for at most UNLINK_TIME_LIMIT, taking the URB's own RET_SUBMIT off the stream if the
// URB won the race. A server that answers not even that is given up, so that no later call
// waits on it either. Either way this call reports the time limit, and a late answer never
// reaches a later caller.
DWORD ImportedDevice::Unlink(std::uint32_t seqnum, const Transfer& transfer) {
    if (abandoned.size() + 2 > MAX_ABANDONED) return Fail(ERROR_SEM_TIMEOUT);
    const Deadline deadline = Deadline::In(UNLINK_TIME_LIMIT);
    const std::uint32_t unlinkSeqnum = NextSeqnum();
    wire::usbip::CmdUnlink command;
    command.basic = wire::usbip::UrbBasic{wire::usbip::CMD_UNLINK, unlinkSeqnum, devid,
                                          wire::usbip::DIR_OUT, 0};
    command.unlinkSeqnum = seqnum;
    std::uint8_t message[wire::usbip::URB_HEADER_SIZE];
    wire::usbip::EncodeCmdUnlink(command, message);
    if (SendAll(connection.Get(), message, sizeof message, deadline) != IoResult::Ok)
        return Fail(ERROR_SEM_TIMEOUT);
    abandoned[seqnum] = Abandoned{false, 0, transfer.in, transfer.length};
    abandoned[unlinkSeqnum] = Abandoned{true, seqnum, false, 0};

    while (connection.Valid() && abandoned.count(unlinkSeqnum) != 0) {
        std::uint8_t header[wire::usbip::URB_HEADER_SIZE];
        if (RecvExact(connection.Get(), header, sizeof header, deadline) != IoResult::Ok)
            return Fail(ERROR_SEM_TIMEOUT);
        DWORD error = ERROR_SUCCESS;
        if (!TakeAbandoned(wire::usbip::DecodeUrbBasic(header).command, header, deadline, &error))
            return Fail(ERROR_SEM_TIMEOUT);
    }
    return ERROR_SEM_TIMEOUT;
}

bool ImportedDevice::TakeAbandoned(std::uint32_t command, const std::uint8_t* header,
                                   Deadline deadline, DWORD* error) {
    *error = ERROR_SUCCESS;
    auto entry = abandoned.find(wire::usbip::DecodeUrbBasic(header).seqnum);
    if (entry == abandoned.end()) return false;
    const Abandoned urb = entry->second;
    if (command == wire::usbip::RET_UNLINK && urb.isUnlink) {
        // A cancelled URB gets no RET_SUBMIT; one that had completed has sent it already.
        if (wire::usbip::DecodeRetUnlink(header).status != wire::usbip::STATUS_OK)
            abandoned.erase(urb.target);
        abandoned.erase(entry);
        return true;
    }
    if (command != wire::usbip::RET_SUBMIT || urb.isUnlink) return false;
    const wire::usbip::RetSubmit reply = wire::usbip::DecodeRetSubmit(header);
    if (reply.actualLength < 0 || static_cast<std::uint32_t>(reply.actualLength) > urb.length)
        return false;
    abandoned.erase(entry);
    if (urb.in) *error = Drain(static_cast<std::uint32_t>(reply.actualLength), deadline);
    return true;
}

DWORD ImportedDevice::Drain(std::uint32_t length, Deadline deadline) {
    if (drainBuffer.empty()) drainBuffer.resize(DRAIN_CHUNK);
    while (length > 0) {
        const std::uint32_t step = length < DRAIN_CHUNK ? length : DRAIN_CHUNK;
        IoResult received = RecvExact(connection.Get(), drainBuffer.data(), step, deadline);
        if (received != IoResult::Ok) return Fail(ErrorFromIo(received));
        length -= step;
    }
    return ERROR_SUCCESS;
}

std::uint32_t ImportedDevice::NextSeqnum() {
    // Numbers are opaque to the server and may wrap; 0 and those still awaited are skipped.
    do {
        ++lastSeqnum;
    } while (lastSeqnum == 0 || abandoned.count(lastSeqnum) != 0);
    return lastSeqnum;
}

DWORD ImportedDevice::Fail(DWORD error) {
    connection.Reset();
    abandoned.clear();
    return error;
}

}  // namespace platform::usbip
