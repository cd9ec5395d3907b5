// The fixed texts the native side sends (conflict reasons, refusals, errors), each
// with the page text that says it in the user's language. "{}" stands for a value
// the native side fills in; `codes` names the values that are OS error codes.
export const NATIVE_TEXTS = [
  { key: 'nativeNoScan', text: '该目录尚未扫描或已失效，请重新选择/刷新' },
  { key: 'nativeStaleScan', text: '扫描结果已过期（期间发生刷新或换目录），请重新预览' },
  { key: 'nativeInfoFailed', text: 'GetFileInformationByHandle 失败' },
  { key: 'nativeTooManySelected', text: '选中数量超过扫描结果' },
  { key: 'nativeDuplicateId', text: '重复选中 file id {}' },
  { key: 'nativeUnknownId', text: 'file id {} 不在当前扫描结果中' },
  { key: 'nativeSourceUnreadable', text: '无法读取 {}: {}' },
  { key: 'nativeSourceNameInvalid', text: '源名非法：{}' },
  { key: 'nativeTargetNameInvalid', text: '目标名非法：{}' },
  { key: 'nativeCaseOnly', text: '仅大小写变化，不支持' },
  { key: 'nativeDuplicateTarget', text: '批内目标重复：与 {} 冲突' },
  { key: 'nativeTargetIsSelected', text: '与现有文件 {} 同名（不支持链式交换）' },
  { key: 'nativeTargetExistsOnDisk', text: '目标已存在：{}' },
  { key: 'nativeSourceIsLink', text: '源是链接/reparse point，不纳入执行' },
  { key: 'nativeSourceOccupied', text: '文件被占用，请关闭使用它的程序后重新预览' },
  { key: 'nativeFolderInaccessible', text: '目录无法访问: {}' },
  { key: 'nativeChosenIsLink', text: '所选目录本体是链接/reparse point，拒绝授权' },
  { key: 'nativeNotAFolder', text: '所选路径不是目录' },
  { key: 'nativeUnknownToken', text: '未授权的目录 token' },
  { key: 'nativeRootChanged', text: '授权目录身份已变化（目录被移走或替换），请重新选择' },
  { key: 'nativeScanFailed', text: '扫描失败: {}' },
  { key: 'nativeRootOpenFailed', text: '无法打开授权目录句柄（Win32 错误码 {}），拒绝降级', codes: [0] },
  { key: 'nativeRootIsReparse', text: '授权目录本体是 reparse point，拒绝' },
  { key: 'nativeProbeOpenFailed', text: '探测打开失败 Win32 错误码 {}', codes: [0] },
  { key: 'nativeLockOpenFailed', text: '无法锁定打开（Win32 错误码 {}）', codes: [0] },
  { key: 'nativeReadFailed', text: '读取失败: {}' },
  { key: 'nativeFinalPathFailed', text: 'GetFinalPathNameByHandleW 失败' },
  { key: 'nativePathTooLong', text: '目录路径过长' },
  { key: 'nativePathNotExtended', text: '目录路径非规范扩展形态，拒绝: {}' },
  { key: 'nativeNetworkPath', text: '网络 UNC 路径首版不支持授权' },
  { key: 'nativePathMalformed', text: '目录路径形态异常，拒绝: {}' },
  { key: 'nativeNameTooLong', text: '文件名过长' },
  { key: 'nativeTargetNameRefused', text: '目标名非法，拒绝执行: {}' },
  { key: 'nativeTargetAccessDenied', text: '目标拒绝访问或被外部锁定' },
  { key: 'nativeRenameFailed', text: '原子重命名失败 Win32 错误码 {}', codes: [0] },
  { key: 'nativeRenamedForeignFile', text: '重命名后文件身份不符（源文件被外部替换），已尝试还原' },
];

// Error codes the page can name in words.
export const NAMED_CODES = [2, 3, 5, 17, 19, 32, 80, 87, 112, 206];
