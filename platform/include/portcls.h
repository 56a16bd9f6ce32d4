// The port-class audio framework: adapter registration and dispatch, power
// management, WaveCyclic and MIDI ports with their miniport and stream
// interfaces, service groups, subdevice registration and the descriptor
// records a miniport hands to its port.
#pragma once

#include <wdm.h>
#include <ks.h>
#include <ksmedia.h>
#include <punknown.h>
#include <stdunk.h>

#define PORTCLASSAPI
// The framework's share of a device extension: 64 pointer-sized slots. With an 8-byte ULONG_PTR
// that is 64 * 8 = 512 bytes, which the assert requires, so a target whose ULONG_PTR is 4 bytes
// (64 * 4 = 256) fails to build instead of running with a smaller extension.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))
static_assert(PORT_CLASS_DEVICE_EXTENSION_SIZE == 512);

// The I/O and power records the framework passes by pointer or by value;
// their definitions come with the I/O manager.
struct _DEVICE_OBJECT;
// These are only declarations, enough for the pointer typedefs and for signatures.
// PowerChangeState and QueryPowerChangeState take POWER_STATE by value, so code that implements or
// calls them needs the complete union.
struct _DRIVER_OBJECT;
struct _IRP;
struct _CM_RESOURCE_LIST;
struct _DEVICE_CAPABILITIES;
union _POWER_STATE;
typedef struct _DEVICE_OBJECT* PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT* PDRIVER_OBJECT;
typedef struct _IRP* PIRP;
typedef struct _CM_RESOURCE_LIST* PCM_RESOURCE_LIST;
typedef struct _DEVICE_CAPABILITIES* PDEVICE_CAPABILITIES;
typedef union _POWER_STATE POWER_STATE;
struct _ADAPTER_OBJECT;
typedef struct _ADAPTER_OBJECT* PADAPTER_OBJECT;

// ---------------------------------------------------------------------------
// Interface and class identifiers

#define PORTCLS_GUID(name, l)                                                              \
  DEFINE_GUID(name, l, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44)
// Family identifiers differ only in their first field and share the rest, so IID_IMiniport reads
// {B4C90A24-5791-11D0-86F9-00A0C911B544}. A new member must take an unused first field.
PORTCLS_GUID(IID_IMiniport, 0xB4C90A24);
PORTCLS_GUID(IID_IPort, 0xB4C90A25);
PORTCLS_GUID(IID_IPortWaveCyclic, 0xB4C90A26);
PORTCLS_GUID(IID_IMiniportWaveCyclic, 0xB4C90A27);
PORTCLS_GUID(IID_IMiniportWaveCyclicStream, 0xB4C90A28);
// Class identifiers name the port object that PcNewPort makes; the IID_ entries name the
// interfaces, for QueryInterface.
PORTCLS_GUID(CLSID_PortWaveCyclic, 0xB4C90A2A);
PORTCLS_GUID(IID_IPortMidi, 0xB4C90A40);
PORTCLS_GUID(IID_IMiniportMidi, 0xB4C90A41);
PORTCLS_GUID(IID_IMiniportMidiStream, 0xB4C90A42);
PORTCLS_GUID(CLSID_PortMidi, 0xB4C90A43);
#undef PORTCLS_GUID

// A second family built the same way, with its own shared tail: the framework's support objects.
#define PORTCLS_SUPPORT_GUID(name, l)                                                      \
  DEFINE_GUID(name, l, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE)
PORTCLS_SUPPORT_GUID(IID_IDmaChannel, 0x22C6AC30);
PORTCLS_SUPPORT_GUID(IID_IServiceSink, 0x22C6AC36);
PORTCLS_SUPPORT_GUID(IID_IServiceGroup, 0x22C6AC37);
PORTCLS_SUPPORT_GUID(IID_IResourceList, 0x22C6AC60);
#undef PORTCLS_SUPPORT_GUID

// The next identifiers belong to no family and are written out in full.
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9,
            0x0A, 0xB1, 0xB0);
DEFINE_GUID(IID_IUnregisterSubdevice, 0x16738177, 0xE199, 0x41F9, 0x9A, 0x87, 0xEA, 0xF9, 0x5D,
            0x1D, 0x4F, 0xA0);
DEFINE_GUID(IID_IDrmAudioStream, 0x1915C967, 0x3299, 0x48CB, 0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B,
            0x30, 0x6E);

// ---------------------------------------------------------------------------
// Descriptors a miniport reports

struct _PCPROPERTY_REQUEST;
// The signature shared by every property handler; the port fills the request record and passes it
// to the item's Handler.
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(struct _PCPROPERTY_REQUEST* PropertyRequest);

// Each flag equals the KS property-type bit, so an item's Flags can be tested directly against the
// request's Verb bits.
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES KSPROPERTY_TYPE_DEFAULTVALUES
#define PCPROPERTY_ITEM_FLAG_SERIALIZESET KSPROPERTY_TYPE_SERIALIZESET

// Set and Id together name one property; Flags lists the verbs this item's Handler accepts.
typedef struct {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

// Same layout as a property item, but Handler is untyped.
typedef struct {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PVOID Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

typedef struct {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PVOID Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

// Each of the three lists is an item size, a count and a pointer. A list with count 0 and a null
// pointer is empty, as the macro below writes for methods and events.
typedef struct {
  ULONG PropertyItemSize;
  ULONG PropertyCount;
  const PCPROPERTY_ITEM* Properties;
  ULONG MethodItemSize;
  ULONG MethodCount;
  const PCMETHOD_ITEM* Methods;
  ULONG EventItemSize;
  ULONG EventCount;
  const PCEVENT_ITEM* Events;
  ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

// Builds a table with properties only. PropertyTable must be an array, since its element size and
// count come from it: three PCPROPERTY_ITEMs give {sizeof(PCPROPERTY_ITEM), 3, table, 0, 0, NULL,
// 0, 0, NULL, 0}. As a namespace-scope const object it has internal linkage, so each translation
// unit that expands it gets its own copy.
#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)                      \
  const PCAUTOMATION_TABLE AutomationTable = {sizeof(PropertyTable[0]),                   \
                                              ARRAYSIZE(PropertyTable),                   \
                                              (const PCPROPERTY_ITEM*)PropertyTable,      \
                                              0, 0, NULL, 0, 0, NULL, 0}

// What the port hands a property handler. Verb carries the KSPROPERTY_TYPE_
// flags; the handler sets ValueSize to the bytes it wrote (or needs).
typedef struct _PCPROPERTY_REQUEST {
  PUNKNOWN MajorTarget;  // the miniport
  PUNKNOWN MinorTarget;  // the stream, for pin properties of an open pin
  // Node, Instance and Value describe the addressed target and the caller's buffers; Instance
  // holds InstanceSize bytes and Value holds ValueSize bytes.
  ULONG Node;
  const PCPROPERTY_ITEM* PropertyItem;
  ULONG Verb;
  ULONG InstanceSize;
  PVOID Instance;
  ULONG ValueSize;
  PVOID Value;
  // The request the property arrived in, for a handler that needs it.
  PIRP Irp;
} PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;

// Instance limits for one pin, its own automation table, and the KS pin descriptor the port
// reports for it.
typedef struct {
  ULONG MaxGlobalInstanceCount;
  ULONG MaxFilterInstanceCount;
  ULONG MinFilterInstanceCount;
  const PCAUTOMATION_TABLE* AutomationTable;
  KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;
// Fixes the record at 112 bytes, so a change to a field or to KSPIN_DESCRIPTOR stops the build
// instead of shifting the layout.
static_assert(sizeof(PCPIN_DESCRIPTOR) == 112);

// A node inside the filter: Type and Name are GUID pointers, and AutomationTable holds the node's
// own properties.
typedef struct {
  ULONG Flags;
  const PCAUTOMATION_TABLE* AutomationTable;
  const GUID* Type;
  const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

// (ULONG)-1, that is 0xFFFFFFFF, is a value no node index is expected to reach. In a connection it
// stands for the filter itself, and the pin field beside it then holds a filter pin id.
#define PCFILTER_NODE ((ULONG)-1)

// One edge of the filter's internal graph, from a pin of one node, or of the filter, to a pin of
// another.
typedef struct {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

// What GetDescription hands back. Pins and nodes carry an item size as well as a count;
// connections and categories carry only a count.
typedef struct {
  ULONG Version;
  const PCAUTOMATION_TABLE* AutomationTable;
  ULONG PinSize;
  ULONG PinCount;
  const PCPIN_DESCRIPTOR* Pins;
  ULONG NodeSize;
  ULONG NodeCount;
  const PCNODE_DESCRIPTOR* Nodes;
  ULONG ConnectionCount;
  const PCCONNECTION_DESCRIPTOR* Connections;
  ULONG CategoryCount;
  const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;
// With 8-byte pointers, each lone ULONG before a pointer is padded: Version 4+4, pointer 8 (16),
// PinSize and PinCount 8 (24), Pins 8 (32), the two node ULONGs 8 (40), Nodes 8 (48),
// ConnectionCount 4+4 (56), Connections 8 (64), CategoryCount 4+4 (72), Categories 8 (80).
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 80);

// ---------------------------------------------------------------------------
// Interfaces

struct IServiceSink;
struct IServiceGroup;
struct IDmaChannel;
struct IResourceList;
struct IPort;
struct IPortWaveCyclic;
struct IPortMidi;
struct IMiniport;
struct IMiniportWaveCyclic;
struct IMiniportWaveCyclicStream;
struct IMiniportMidi;
struct IMiniportMidiStream;
struct IUnregisterSubdevice;
struct IAdapterPowerManagement;
struct IDrmAudioStream;
// These names let each interface below refer to the others by pointer, whatever order they are
// defined in.
typedef IServiceSink* PSERVICESINK;
typedef IServiceGroup* PSERVICEGROUP;
typedef IDmaChannel* PDMACHANNEL;
typedef IResourceList* PRESOURCELIST;
typedef IPort* PPORT;
typedef IPortWaveCyclic* PPORTWAVECYCLIC;
typedef IPortMidi* PPORTMIDI;
typedef IMiniport* PMINIPORT;
typedef IMiniportWaveCyclic* PMINIPORTWAVECYCLIC;
typedef IMiniportWaveCyclicStream* PMINIPORTWAVECYCLICSTREAM;
typedef IMiniportMidi* PMINIPORTMIDI;
typedef IMiniportMidiStream* PMINIPORTMIDISTREAM;
typedef IUnregisterSubdevice* PUNREGISTERSUBDEVICE;
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;
typedef IDrmAudioStream* PDRMAUDIOSTREAM;

// The device's hardware resources, as both a translated and an untranslated CM resource list.
struct IResourceList : IUnknown {
  STDMETHOD_(ULONG, NumberOfEntries)() PURE;
  STDMETHOD_(PCM_RESOURCE_LIST, TranslatedList)() PURE;
  STDMETHOD_(PCM_RESOURCE_LIST, UntranslatedList)() PURE;
};

// A single callback target: whoever holds the sink asks it to do its work through RequestService.
struct IServiceSink : IUnknown {
  STDMETHOD_(void, RequestService)() PURE;
};

// Members' RequestService runs from the group's DPC, at DISPATCH_LEVEL.
struct IServiceGroup : IServiceSink {
  // A group is itself a sink, so it can be added where any PSERVICESINK is accepted, including to
  // another group.
  STDMETHOD_(NTSTATUS, AddMember)(PSERVICESINK ServiceSink) PURE;
  STDMETHOD_(void, RemoveMember)(PSERVICESINK ServiceSink) PURE;
  STDMETHOD_(void, SupportDelayedService)() PURE;
  // Delay in 100-ns units; negative is relative, as for KeSetTimer.
  STDMETHOD_(void, RequestDelayedService)(ULONGLONG DelayIn100ns) PURE;
  STDMETHOD_(void, CancelDelayedService)() PURE;
};

// A DMA channel with one common buffer, reachable by its system address and its physical address.
struct IDmaChannel : IUnknown {
  STDMETHOD_(NTSTATUS, AllocateBuffer)(ULONG BufferSize,
                                       PPHYSICAL_ADDRESS PhysicalAddressConstraint) PURE;
  STDMETHOD_(void, FreeBuffer)() PURE;
  STDMETHOD_(ULONG, TransferCount)() PURE;
  STDMETHOD_(ULONG, MaximumBufferSize)() PURE;
  STDMETHOD_(ULONG, AllocatedBufferSize)() PURE;
  STDMETHOD_(ULONG, BufferSize)() PURE;
  STDMETHOD_(void, SetBufferSize)(ULONG BufferSize) PURE;
  STDMETHOD_(PVOID, SystemAddress)() PURE;
  STDMETHOD_(PHYSICAL_ADDRESS, PhysicalAddress)() PURE;
  STDMETHOD_(PADAPTER_OBJECT, GetAdapterObject)() PURE;
  // CopyTo fills the DMA buffer (Destination) from Source; CopyFrom empties it.
  STDMETHOD_(void, CopyTo)(PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
  STDMETHOD_(void, CopyFrom)(PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
};

// Binds the port to its miniport. The port receives the miniport and the adapter as IUnknown,
// together with the device object, the start IRP and the resource list.
struct IPort : IUnknown {
  STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                             PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) PURE;
};

// Hands the port a service group, the same type a miniport's NewStream returns through its
// ServiceGroup parameter.
struct IPortWaveCyclic : IPort {
  STDMETHOD_(void, Notify)(PSERVICEGROUP ServiceGroup) PURE;
};

// Unlike the wave port, the MIDI port also has a RegisterServiceGroup call for a group.
struct IPortMidi : IPort {
  STDMETHOD_(void, Notify)(PSERVICEGROUP ServiceGroup) PURE;
  STDMETHOD_(void, RegisterServiceGroup)(PSERVICEGROUP ServiceGroup) PURE;
};

// GetDescription returns a pointer to the miniport's filter descriptor. DataRangeIntersection
// writes into ResultantFormat, whose buffer is OutputBufferLength bytes, and reports the length
// through ResultantFormatLength.
struct IMiniport : IUnknown {
  STDMETHOD_(NTSTATUS, GetDescription)(PPCFILTER_DESCRIPTOR* Description) PURE;
  STDMETHOD_(NTSTATUS, DataRangeIntersection)(ULONG PinId, PKSDATARANGE DataRange,
                                              PKSDATARANGE MatchingDataRange,
                                              ULONG OutputBufferLength, PVOID ResultantFormat,
                                              PULONG ResultantFormatLength) PURE;
};

// SetNotificationFreq takes Interval, returns a ULONG and writes FramingSize. GetPosition and
// NormalizePhysicalPosition also return through their pointers.
struct IMiniportWaveCyclicStream : IUnknown {
  STDMETHOD_(NTSTATUS, SetFormat)(PKSDATAFORMAT DataFormat) PURE;
  STDMETHOD_(ULONG, SetNotificationFreq)(ULONG Interval, PULONG FramingSize) PURE;
  STDMETHOD_(NTSTATUS, SetState)(KSSTATE State) PURE;
  STDMETHOD_(NTSTATUS, GetPosition)(PULONG Position) PURE;
  STDMETHOD_(NTSTATUS, NormalizePhysicalPosition)(PLONGLONG PhysicalPosition) PURE;
  STDMETHOD_(void, Silence)(PVOID Buffer, ULONG ByteCount) PURE;
};

// NewStream returns three objects through out pointers: the stream, its DMA channel and its
// service group. Capture selects the direction, and OuterUnknown is the controlling unknown for
// the new stream.
struct IMiniportWaveCyclic : IMiniport {
  STDMETHOD_(NTSTATUS, Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                             PPORTWAVECYCLIC Port) PURE;
  STDMETHOD_(NTSTATUS, NewStream)(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown,
                                  POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
                                  PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                                  PSERVICEGROUP* ServiceGroup) PURE;
};

// Data moves by explicit Read and Write calls that report the bytes moved, not through a DMA
// channel.
struct IMiniportMidiStream : IUnknown {
  STDMETHOD_(NTSTATUS, SetFormat)(PKSDATAFORMAT DataFormat) PURE;
  STDMETHOD_(NTSTATUS, SetState)(KSSTATE State) PURE;
  STDMETHOD_(NTSTATUS, Read)(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) PURE;
  STDMETHOD_(NTSTATUS, Write)(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) PURE;
};

// Init returns a service group through its last parameter, and NewStream returns none for DMA,
// unlike the wave miniport.
struct IMiniportMidi : IMiniport {
  STDMETHOD_(NTSTATUS, Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
                             PSERVICEGROUP* ServiceGroup) PURE;
  STDMETHOD_(void, Service)() PURE;
  STDMETHOD_(NTSTATUS, NewStream)(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown,
                                  POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
                                  PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup) PURE;
};

// Takes the same device object and IUnknown pair that PcRegisterSubdevice takes, but no name.
struct IUnregisterSubdevice : IUnknown {
  STDMETHOD_(NTSTATUS, UnregisterSubdevice)(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) PURE;
};

// Power callbacks for the adapter, registered through PcRegisterAdapterPowerManagement.
struct IAdapterPowerManagement : IUnknown {
  STDMETHOD_(void, PowerChangeState)(POWER_STATE NewState) PURE;
  STDMETHOD_(NTSTATUS, QueryPowerChangeState)(POWER_STATE NewStateQuery) PURE;
  STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};

// Rights that go with a content id in SetContentId. Reserved sits between the two flags and keeps
// the record's layout.
typedef struct {
  BOOL CopyProtect;
  ULONG Reserved;
  BOOL DigitalOutputDisable;
} DRMRIGHTS, *PDRMRIGHTS;
typedef const DRMRIGHTS* PCDRMRIGHTS;

struct IDrmAudioStream : IUnknown {
  STDMETHOD_(NTSTATUS, SetContentId)(ULONG ContentId, PCDRMRIGHTS DrmRights) PURE;
};

// Declarations of an implementing class, written as `IMP_IMiniportWaveCyclic;`.
#define IMP_IMiniport                                                                       \
  _IRQL_requires_max_(PASSIVE_LEVEL)                                                        \
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override;       \
  _IRQL_requires_max_(PASSIVE_LEVEL)                                                        \
  STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,        \
                                                PKSDATARANGE MatchingDataRange,             \
                                                ULONG OutputBufferLength,                   \
                                                PVOID ResultantFormat,                      \
                                                PULONG ResultantFormatLength) override
// Includes IMP_IMiniport, so a class uses only this macro; adding IMP_IMiniport as well would
// declare those methods twice. Every declaration is marked override, so the class must derive from
// the matching interface or the build fails.
#define IMP_IMiniportWaveCyclic                                                             \
  IMP_IMiniport;                                                                            \
  _IRQL_requires_max_(PASSIVE_LEVEL)                                                        \
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,         \
                               PPORTWAVECYCLIC Port) override;                              \
  _IRQL_requires_max_(PASSIVE_LEVEL)                                                        \
  STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, \
                                    POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,         \
                                    PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,      \
                                    PSERVICEGROUP* ServiceGroup) override
// GetPosition is annotated up to DISPATCH_LEVEL, whereas SetFormat and SetState are limited to
// PASSIVE_LEVEL.
#define IMP_IMiniportWaveCyclicStream                                                       \
  _IRQL_requires_max_(PASSIVE_LEVEL)                                                        \
  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat) override;                     \
  STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG Interval, PULONG FramingSize) override;    \
  _IRQL_requires_max_(PASSIVE_LEVEL)                                                        \
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override;                                 \
  _IRQL_requires_max_(DISPATCH_LEVEL)                                                       \
  STDMETHODIMP_(NTSTATUS) GetPosition(PULONG Position) override;                            \
  STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override;   \
  STDMETHODIMP_(void) Silence(PVOID Buffer, ULONG ByteCount) override
// Service carries no IRQL annotation, unlike the other declarations added here.
#define IMP_IMiniportMidi                                                                   \
  IMP_IMiniport;                                                                            \
  _IRQL_requires_max_(PASSIVE_LEVEL)                                                        \
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,         \
                               PPORTMIDI Port, PSERVICEGROUP* ServiceGroup) override;       \
  STDMETHODIMP_(void) Service() override;                                                   \
  _IRQL_requires_max_(PASSIVE_LEVEL)                                                        \
  STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown,     \
                                    POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,         \
                                    PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup)  \
      override
// Only Read and Write carry an annotation (DISPATCH_LEVEL); SetFormat and SetState have none here,
// unlike the wave stream macro.
#define IMP_IMiniportMidiStream                                                             \
  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat) override;                     \
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override;                                 \
  _IRQL_requires_max_(DISPATCH_LEVEL)                                                       \
  STDMETHODIMP_(NTSTATUS) Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead)   \
      override;                                                                             \
  _IRQL_requires_max_(DISPATCH_LEVEL)                                                       \
  STDMETHODIMP_(NTSTATUS) Write(PVOID BufferAddress, ULONG BytesToWrite,                    \
                                PULONG BytesWritten) override
// Declares all thirteen IDmaChannel methods with no IRQL annotations.
#define IMP_IDmaChannel                                                                     \
  STDMETHODIMP_(NTSTATUS) AllocateBuffer(ULONG BufferSize,                                  \
                                         PPHYSICAL_ADDRESS PhysicalAddressConstraint) override; \
  STDMETHODIMP_(void) FreeBuffer() override;                                                \
  STDMETHODIMP_(ULONG) TransferCount() override;                                            \
  STDMETHODIMP_(ULONG) MaximumBufferSize() override;                                        \
  STDMETHODIMP_(ULONG) AllocatedBufferSize() override;                                      \
  STDMETHODIMP_(ULONG) BufferSize() override;                                               \
  STDMETHODIMP_(void) SetBufferSize(ULONG BufferSize) override;                             \
  STDMETHODIMP_(PVOID) SystemAddress() override;                                            \
  STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override;                               \
  STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override;                               \
  STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override;    \
  STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override
// Declares the three IAdapterPowerManagement methods with no annotations.
#define IMP_IAdapterPowerManagement                                                         \
  STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;                      \
  STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE NewStateQuery) override;        \
  STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps)     \
      override

// ---------------------------------------------------------------------------
// Framework entry points

typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                     PRESOURCELIST ResourceList);

// Makes a port of the class ClassId, such as CLSID_PortWaveCyclic or CLSID_PortMidi, and returns
// it through OutPort as the base IPort.
PORTCLASSAPI NTSTATUS NTAPI PcNewPort(PPORT* OutPort, REFCLSID ClassId);
// Makes a new service group. OuterUnknown is the controlling unknown, as in NewStream.
PORTCLASSAPI NTSTATUS NTAPI PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup,
                                              PUNKNOWN OuterUnknown);
// Registers the object Unknown under Name for DeviceObject; IUnregisterSubdevice takes the same
// device object and object back.
PORTCLASSAPI NTSTATUS NTAPI PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name,
                                                PUNKNOWN Unknown);

// Framework set-up of the adapter driver, given the AddDevice routine the framework is to use.
PORTCLASSAPI NTSTATUS NTAPI PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject,
                                                      PUNICODE_STRING RegistryPathName,
                                                      PDRIVER_ADD_DEVICE AddDevice);
// StartDevice is called back with the device's resource list. MaxObjects and DeviceExtensionSize
// size the new device; the extension must leave room for the framework's share given at the top of
// this header.
PORTCLASSAPI NTSTATUS NTAPI PcAddAdapterDevice(PDRIVER_OBJECT DriverObject,
                                               PDEVICE_OBJECT PhysicalDeviceObject,
                                               PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                                               ULONG DeviceExtensionSize);
// The framework's handler for an IRP sent to DeviceObject.
PORTCLASSAPI NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Unlike the other entry points, this one takes DeviceObject as an untyped PVOID.
PORTCLASSAPI NTSTATUS NTAPI PcRegisterAdapterPowerManagement(PUNKNOWN Unknown,
                                                             PVOID DeviceObject);
