// The values a launch link may carry, ordinary and hostile. Each hostile one tries to leave
// the place it lands in and set window.__pwned or open a dialog.
import {cp1252_char} from './cp1252.mjs';

const run = (from, to) =>
    Array.from({length: to - from + 1}, (_, i) => cp1252_char(from + i)).join('');

// Bytes 0x81 to 0xFE read as windows-1252 letters; in GBK, Big5 or Shift_JIS each is a lead
// byte that would swallow the backslash escaping the double quote after it.
const lead_bytes = run(0x81, 0xfe);

const long_unit = 'Nómina "anual" <b>&amp; \\ ; ';

export const VALUES = [
  {id: 'ordinary', value: 'Contabilidad'},
  {id: 'blanks', value: '  dos  blancos  '},
  {id: 'double_quote', value: 'di "hola"'},
  {id: 'backslash', value: 'C:\\dir\\'},
  {id: 'single_quote', value: 'O\'Brien\'s'},
  {id: 'script_close', value: '</script><script>window.__pwned="script_close"</script>'},
  {id: 'string_breakout', value: '"; window.__pwned="string_breakout"; "'},
  {id: 'event_handler', value: '"><img src=x onerror="window.__pwned=\'event_handler\'">'},
  {id: 'cr_lf', value: 'uno\r\ndos\rtres\nfin\r'},
  {id: 'entity', value: '&amp;&lt;b&gt;&#34;'},
  {id: 'semicolon', value: 'a;b;;c'},
  {id: 'cp1252_letters', value: 'é ñ € Ñandú'},
  {id: 'gbk_big5_tail', value: lead_bytes + '"; window.__pwned="gbk_big5"; "'},
  {id: 'shift_jis_tail', value: 'éééé"; window.__pwned="shift_jis"; "\\'},
  {id: 'percent_and_hash', value: '50%20y %41 #frag'},
  {id: 'nul', value: 'a\0b'},
  {id: 'outside_code_page', value: 'a\u2028b\u2029c\u0100d'},
  {id: 'long', value: long_unit.repeat(Math.ceil(2600 / long_unit.length)).slice(0, 2600)},
];
